#!/usr/bin/env python3
"""WebSocket peers for the proxy's tests (python3-websockets).

serve PORT [--cert FILE --key FILE]
    An echo server on 127.0.0.1:PORT (TLS with the given certificate). Each
    connection is greeted with "welcome <path>" at once; every message comes
    back unchanged, except "close-me", which the server answers by closing
    with code 4000. Prints "ready" once it listens.

talk --proxy-port N --url URL [--connect HOST:PORT] [--cafile FILE]
    Talks to URL through the proxy on 127.0.0.1:N: the handshake goes over a
    plain connection to the proxy, or, with --connect, through a CONNECT to
    HOST:PORT first (TLS inside it for wss:// URLs, trusting FILE). Prints
    one JSON object: the greeting, the echoes of a text and a binary message,
    the close code after the client closed, and the code the client saw when
    the server closed a second connection.
"""
import argparse
import asyncio
import json
import socket
import ssl
import sys

import websockets


async def serve(port, cert, key):
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    async def echo(websocket, path=None):
        path = path or getattr(websocket, "path", "")
        await websocket.send("welcome " + path)
        async for message in websocket:
            if message == "close-me":
                await websocket.close(4000, "server closes")
                return
            await websocket.send(message)

    async with websockets.serve(echo, "127.0.0.1", port, ssl=context):
        print("ready", flush=True)
        await asyncio.Future()


def proxy_socket(proxy_port, connect):
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    if connect:
        sock.sendall(f"CONNECT {connect} HTTP/1.1\r\nHost: {connect}\r\n\r\n".encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(1)
            if not chunk:
                raise RuntimeError("proxy closed during CONNECT: %r" % answer)
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("CONNECT refused: %r" % answer)
    sock.setblocking(False)
    return sock


async def open_socket(args):
    options = {"sock": proxy_socket(args.proxy_port, args.connect), "open_timeout": 30, "close_timeout": 10}
    if args.url.startswith("wss://"):
        context = ssl.create_default_context(cafile=args.cafile)
        options["ssl"] = context
        options["server_hostname"] = args.url.split("/")[2].split(":")[0]
    return await websockets.connect(args.url, **options)


async def talk(args):
    result = {}
    websocket = await open_socket(args)
    result["welcome"] = await asyncio.wait_for(websocket.recv(), 30)
    await websocket.send("hello")
    result["text"] = await asyncio.wait_for(websocket.recv(), 30)
    await websocket.send(b"\x00\x01\xfe\xff")
    result["binary"] = list(await asyncio.wait_for(websocket.recv(), 30))
    await websocket.close()
    result["clientClose"] = websocket.close_code

    websocket = await open_socket(args)
    await asyncio.wait_for(websocket.recv(), 30)
    await websocket.send("close-me")
    try:
        await asyncio.wait_for(websocket.recv(), 30)
        result["serverClose"] = None
    except websockets.ConnectionClosed as closed:
        result["serverClose"] = closed.code
    print(json.dumps(result), flush=True)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    server = commands.add_parser("serve")
    server.add_argument("port", type=int)
    server.add_argument("--cert")
    server.add_argument("--key")
    client = commands.add_parser("talk")
    client.add_argument("--proxy-port", type=int, required=True)
    client.add_argument("--url", required=True)
    client.add_argument("--connect")
    client.add_argument("--cafile")
    args = parser.parse_args()
    if args.command == "serve":
        asyncio.run(serve(args.port, args.cert, args.key))
    else:
        asyncio.run(talk(args))


if __name__ == "__main__":
    sys.exit(main())
