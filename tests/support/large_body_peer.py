#!/usr/bin/env python3
"""Peers that send and take large HTTP/1.1 bodies without holding them, for
the proxy's streaming tests and benchmarks.

origin [--refuse-over N] [--download N]
    An HTTP/1.1 origin on 127.0.0.1 (a free port, printed on the first line).
    Each request body (with a length or chunked) is read as it comes and
    answered 200 with "<size> <sha256>" and the request's X-Rule field in
    the X-Seen-Rule answer field. POST /trailers answers chunked: the
    request body back as application/grpc, the request's trailers as
    "name=value" pairs in X-Request-Trailers, and the trailers
    grpc-status: 0 and grpc-message: ok. With --refuse-over, a body announced longer
    than N bytes (or chunked) is answered 413 right after the head, without
    reading any of it. GET /download with --download streams N bytes of the
    generated data back (its sha256 in X-Sha256).

send --proxy-port P --url URL --size N [--chunked] [--connect HOST:PORT
     --cafile FILE] [--download]
    Sends N bytes of generated data to URL through the proxy on 127.0.0.1:P
    (plain, or through a CONNECT and TLS inside it trusting FILE; port 0:
    straight to the URL's plain-HTTP origin), with a
    length or chunked, while reading the answer. Prints one JSON object:
    what was sent ("sent", "sha256"), whether the answer came before all of
    the body was sent ("answeredEarly"), the answer's status, headers
    (names lower-cased) and body, and the seconds it took. With --download,
    GETs URL and prints the size and sha256 of the body received.
"""
import argparse
import hashlib
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

BLOCK = 1 << 20
_BASE = os.urandom(BLOCK)


def blocks(size):
    """The generated data: 1 MiB blocks, each marked with its number."""
    index = 0
    while size > 0:
        block = index.to_bytes(8, "big") + _BASE[8:]
        piece = block[: min(size, BLOCK)]
        yield piece
        size -= len(piece)
        index += 1


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.trailers = []

    def fill(self):
        data = self.sock.recv(256 * 1024)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def line(self):
        while b"\r\n" not in self.buffer:
            self.fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def head(self):
        first = self.line().decode("latin-1")
        fields = []
        while True:
            line = self.line()
            if not line:
                return first, fields
            name, value = line.decode("latin-1").split(":", 1)
            fields.append((name.strip().lower(), value.strip()))

    def pieces(self, fields):
        """The body's pieces, by its length or chunked coding."""
        values = dict(fields)
        if values.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    self.trailers = []
                    while True:
                        line = self.line()
                        if not line:
                            return
                        name, value = line.decode("latin-1").split(":", 1)
                        self.trailers.append((name.strip().lower(), value.strip()))
                yield from self.exactly(size)
                self.line()
        else:
            yield from self.exactly(int(values.get("content-length", "0")))

    def exactly(self, size):
        while size > 0:
            if not self.buffer:
                self.fill()
            piece = self.buffer[:size]
            self.buffer = self.buffer[len(piece):]
            size -= len(piece)
            yield piece


def answer(sock, status, reason, body, fields=()):
    head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(body))
    for name, value in fields:
        head += "%s: %s\r\n" % (name, value)
    sock.sendall(head.encode() + b"\r\n" + body)


def serve_connection(sock, refuse_over, download):
    reader = Reader(sock)
    try:
        while True:
            first, fields = reader.head()
            values = dict(fields)
            method, target, _ = first.split(" ", 2)
            if method == "GET" and target.startswith("/download"):
                digest = hashlib.sha256()
                for piece in blocks(download):
                    digest.update(piece)
                head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Sha256: %s\r\n\r\n" % (
                    download,
                    digest.hexdigest(),
                )
                sock.sendall(head.encode())
                for piece in blocks(download):
                    sock.sendall(piece)
                continue
            if method == "POST" and target.startswith("/trailers"):
                body = b"".join(reader.pieces(fields))
                seen = ",".join("%s=%s" % pair for pair in reader.trailers) or "-"
                head = ("HTTP/1.1 200 OK\r\nContent-Type: application/grpc\r\nTransfer-Encoding: chunked\r\n"
                        "X-Request-Trailers: %s\r\n\r\n" % seen)
                chunk = b"%x\r\n%s\r\n" % (len(body), body) if body else b""
                sock.sendall(head.encode() + chunk + b"0\r\ngrpc-status: 0\r\ngrpc-message: ok\r\n\r\n")
                continue
            chunked = values.get("transfer-encoding", "").lower() == "chunked"
            announced = int(values.get("content-length", "0"))
            if refuse_over is not None and (chunked or announced > refuse_over):
                # Answered at once; none of the body is read, and the
                # connection stays open until the proxy lets go of it.
                answer(sock, 413, "Content Too Large", b"too large\n", [("Connection", "close")])
                threading.Event().wait()
            digest = hashlib.sha256()
            size = 0
            for piece in reader.pieces(fields):
                digest.update(piece)
                size += len(piece)
            body = ("%d %s" % (size, digest.hexdigest())).encode()
            answer(sock, 200, "OK", body, [("X-Seen-Rule", values.get("x-rule", "-"))])
    except (EOFError, OSError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def origin(arguments):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(
            target=serve_connection, args=(sock, arguments.refuse_over, arguments.download), daemon=True
        ).start()


class SharedTLS:
    """A TLS connection that a writer thread and a reader thread use at once.
    OpenSSL does not allow two calls on one connection at the same time (a
    read that takes a session ticket while a write is under way can leave the
    write waiting for good), so every call takes a lock, and none blocks
    while it holds it: the socket is non-blocking, and the waiting is done
    outside the lock."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        sock.setblocking(False)

    def recv(self, size):
        while True:
            with self.lock:
                try:
                    return self.sock.recv(size)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
            select.select([self.sock], [], [], 0.05)

    def sendall(self, data):
        view = memoryview(data)
        while view:
            with self.lock:
                try:
                    view = view[self.sock.send(view):]
                    continue
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
            select.select([], [self.sock], [], 0.05)


def connect(arguments, host):
    if not arguments.proxy_port:
        name, _, port = host.partition(":")
        return socket.create_connection((name, int(port or 80)))
    sock = socket.create_connection(("127.0.0.1", arguments.proxy_port))
    if not arguments.connect:
        return sock
    sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (arguments.connect, arguments.connect)).encode())
    reader = Reader(sock)
    first, _ = reader.head()
    if " 200 " not in first + " ":
        raise RuntimeError("CONNECT refused: " + first)
    context = ssl.create_default_context(cafile=arguments.cafile)
    return SharedTLS(context.wrap_socket(sock, server_hostname=arguments.connect.rsplit(":", 1)[0]))


def send(arguments):
    url = arguments.url
    scheme, rest = url.split("://", 1)
    host, _, path = rest.partition("/")
    path = "/" + path
    sock = connect(arguments, host)
    target = path if arguments.connect or not arguments.proxy_port else url
    started = time.monotonic()
    if arguments.download:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, host)).encode())
        reader = Reader(sock)
        first, fields = reader.head()
        digest = hashlib.sha256()
        size = 0
        for piece in reader.pieces(fields):
            digest.update(piece)
            size += len(piece)
        print(json.dumps({"status": int(first.split(" ")[1]), "headers": dict(fields), "received": size,
                          "sha256": digest.hexdigest(), "seconds": time.monotonic() - started}))
        return
    framing = "Transfer-Encoding: chunked" if arguments.chunked else "Content-Length: %d" % arguments.size
    head = "POST %s HTTP/1.1\r\nHost: %s\r\n%s\r\nContent-Type: application/octet-stream\r\n\r\n" % (
        target,
        host,
        framing,
    )
    state = {"sent": 0, "done": False, "error": None}
    answered = threading.Event()
    digest = hashlib.sha256()

    def write():
        try:
            sock.sendall(head.encode())
            for piece in blocks(arguments.size):
                if answered.is_set():
                    return
                digest.update(piece)
                if arguments.chunked:
                    sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    sock.sendall(piece)
                state["sent"] += len(piece)
            if arguments.chunked:
                sock.sendall(b"0\r\n\r\n")
            state["done"] = True
        except OSError as error:
            state["error"] = str(error)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    reader = Reader(sock)
    first, fields = reader.head()
    early = not state["done"]
    answered.set()
    body = b"".join(reader.pieces(fields))
    writer.join(timeout=60)
    print(json.dumps({
        "status": int(first.split(" ")[1]),
        "headers": dict(fields),
        "body": body.decode("latin-1"),
        "sent": state["sent"],
        "sha256": digest.hexdigest(),
        "answeredEarly": early,
        "seconds": time.monotonic() - started,
    }))


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    origin_parser = commands.add_parser("origin")
    origin_parser.add_argument("--refuse-over", type=int)
    origin_parser.add_argument("--download", type=int, default=0)
    send_parser = commands.add_parser("send")
    send_parser.add_argument("--proxy-port", type=int, required=True)
    send_parser.add_argument("--url", required=True)
    send_parser.add_argument("--size", type=int, default=0)
    send_parser.add_argument("--chunked", action="store_true")
    send_parser.add_argument("--connect")
    send_parser.add_argument("--cafile")
    send_parser.add_argument("--download", action="store_true")
    arguments = parser.parse_args()
    if arguments.command == "origin":
        origin(arguments)
    else:
        send(arguments)


if __name__ == "__main__":
    sys.exit(main())
