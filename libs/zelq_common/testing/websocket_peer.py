"""A WebSocket server on loopback for the transport tests; prints "ready <port>" once it listens."""
import argparse
import asyncio
import http
import ssl
import sys

import websockets


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def handler(ws, path=None):
    path = path or ws.path
    if path == "/text":
        await ws.send("abc")
        first = await ws.recv()
        await ws.send("abc")
        await ws.send(first)
        await echo(ws)
    elif path == "/ping-between":
        await ws.send(b"one")
        await ws.ping()
        await ws.send(b"two")
        await echo(ws)
    elif path == "/close":
        await ws.close()
    else:
        await echo(ws)


async def refuse(path, headers):
    if path == "/redirect":
        return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", "/elsewhere")], b""
    if path == "/missing":
        return http.HTTPStatus.NOT_FOUND, [], b"not here\n"
    return None


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=refuse,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"ready {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
