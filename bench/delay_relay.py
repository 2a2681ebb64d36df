#!/usr/bin/env python3
"""A TCP relay that makes a loopback server look far away.

delay_relay.py RTT_MS LISTEN_HOST:PORT [LISTEN_HOST:PORT...] TARGET_HOST:PORT

Every new connection waits one round-trip time before the relay connects to
the target (the TCP handshake of a distant server), and every piece read on
either side is passed on half a round-trip time later (so a request and its
answer cost one round trip). Pieces keep their order and do not wait for each
other: a stream of many pieces is delayed, not slowed down.
"""
import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (OSError, asyncio.CancelledError):
        sender.cancel()


async def main():
    rtt = float(sys.argv[1]) / 1000.0
    listens = sys.argv[2:-1]
    target_host, target_port = sys.argv[-1].rsplit(":", 1)

    async def handle(client_reader, client_writer):
        await asyncio.sleep(rtt)
        try:
            server_reader, server_writer = await asyncio.open_connection(target_host, int(target_port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, rtt / 2),
                             pipe(server_reader, client_writer, rtt / 2), return_exceptions=True)
        for writer in (client_writer, server_writer):
            writer.close()

    servers = []
    for listen in listens:
        host, port = listen.rsplit(":", 1)
        servers.append(await asyncio.start_server(handle, host, int(port), backlog=1024))
    print("ready", flush=True)
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    asyncio.run(main())
