"""The signalling relay between an interop test and a page of ours in headless Chromium.

It serves webrtc_chromium_peer.html over HTTP on the given address, takes the page's
WebSocket and carries the lines of the aiortc peer (webrtc_aiortc_peer.py) between the
test (standard input and output) and the page. The page deals in plain session
descriptions ("description <JSON with type and sdp>"); this relay turns them into the
transport's endpoint texts and back. Every other line passes through unchanged.

  relay -> test: "listening <port>" once it serves, "page" once the page has connected,
                 then the page's lines; "error <text>" when the page reports one
"""

import argparse
import asyncio
import http
import json
import pathlib
import sys

import websockets

from webrtc_interop import decode_endpoint, encode_endpoint, split_candidates, stdin_lines

PAGE = pathlib.Path(__file__).with_name("webrtc_chromium_peer.html")


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def from_page(line):
    """The lines for the test of one line of the page."""
    word, _, rest = line.partition(" ")
    if word != "description":
        return [line]
    description = json.loads(rest)
    sdp, candidates = split_candidates(description["sdp"])
    kind = description["type"]
    return [f"{kind} {encode_endpoint(sdp, kind)}"] + ["candidate " + c for c in candidates]


def to_page(line):
    word, _, rest = line.partition(" ")
    if word not in ("offer", "answer"):
        return line
    sdp, kind = decode_endpoint(rest)
    return "description " + json.dumps({"type": kind, "sdp": sdp})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["offer", "answer"])
    parser.add_argument("--address", required=True)
    args = parser.parse_args()
    page_connected = asyncio.get_running_loop().create_future()

    async def serve_page(path, headers):
        if path.startswith("/signal"):
            return None
        if path.split("?")[0] == "/peer.html":
            return http.HTTPStatus.OK, [("Content-Type", "text/html")], PAGE.read_bytes()
        return http.HTTPStatus.NOT_FOUND, [], b""

    async def page(ws, path=None):
        if page_connected.done():
            await ws.close()
            return
        page_connected.set_result(ws)
        await ws.send("role " + args.role)
        say("page")
        async for line in ws:
            for out in from_page(line):
                say(out)
        say("error the page went away")

    async with websockets.serve(page, args.address, 0, process_request=serve_page, max_size=None,
                                ping_interval=None) as server:
        say(f"listening {server.sockets[0].getsockname()[1]}")
        ws = await page_connected
        async for line in stdin_lines():
            try:
                await ws.send(to_page(line))
            except websockets.ConnectionClosed:
                break


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
