"""A WebRTC peer of an independent implementation (aiortc) for the interop tests.

It speaks the transport's signalling forms (endpoint texts, candidate JSON) and its message
framing (one header byte, 0 for the last chunk and 1 for more, then up to 60000 bytes), and
echoes every whole message it receives. Lines on standard input and output carry the
signalling:

  peer -> test: "offer <endpoint>" or "answer <endpoint>", "candidate <json>"...,
                "end-of-candidates", "open", "closed"
  test -> peer: "offer <endpoint>" or "answer <endpoint>", "candidate <json>"...,
                "end-of-candidates", "close" (close the data channel), "send <size>",
                "burst <size> <count>" (send that many at once),
                "sink <count>" (say "sinking", take that many messages without echo, then
                say "sunk")

It gathers on 127.0.0.1 alone and knows no ICE server but the TURN server it is given.
"""

import argparse
import asyncio
import sys

import aioice.ice

from webrtc_interop import (Framing, candidate_line, decode_endpoint, encode_endpoint, loopback_only,
                            pattern, split_candidates, stdin_lines)

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, pc):
        self.pc = pc
        self.channel = None
        self.framing = Framing()
        self.sink_left = 0

    def attach(self, channel):
        self.channel = channel

        @channel.on("open")
        def on_open():
            say("open")

        @channel.on("message")
        def on_message(message):
            for whole in self.framing.receive(message):
                if self.sink_left == 0:
                    self.send(whole)
                    continue
                self.sink_left -= 1
                if self.sink_left == 0:
                    say("sunk")

        @channel.on("close")
        def on_close():
            say("closed")

        if channel.readyState == "open":
            say("open")

    def send(self, data):
        for chunk in Framing.chunks(data):
            self.channel.send(chunk)

    async def add_candidate(self, text):
        line, index = candidate_line(text)
        candidate = candidate_from_sdp(line.split(":", 1)[1])
        # Our candidates name no media section ("sdpMid" is empty): the index says which.
        candidate.sdpMid = self.pc.sctp.mid if index == 0 else None
        candidate.sdpMLineIndex = index
        await self.pc.addIceCandidate(candidate)

    async def end_of_candidates(self):
        await self.pc.sctp.transport.transport.addRemoteCandidate(None)


async def describe(pc, kind):
    sdp, candidates = split_candidates(pc.localDescription.sdp)
    say(f"{kind} {encode_endpoint(sdp, kind)}")
    for line in candidates:
        say("candidate " + line)
    say("end-of-candidates")


async def commands():
    async for line in stdin_lines():
        word, _, rest = line.partition(" ")
        yield word, rest


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["offer", "answer"])
    parser.add_argument("--turn")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    args = parser.parse_args()

    loopback_only(aioice.ice)
    servers = []
    if args.turn:
        servers.append(RTCIceServer(urls=args.turn, username=args.user, credential=args.password))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    peer = Peer(pc)
    pc.on("datachannel", peer.attach)

    if args.role == "offer":
        peer.attach(pc.createDataChannel("bootstrap"))
        await pc.setLocalDescription(await pc.createOffer())
        await describe(pc, "offer")

    async for word, rest in commands():
        if word in ("offer", "answer"):
            sdp, kind = decode_endpoint(rest)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))
            if kind == "offer":
                await pc.setLocalDescription(await pc.createAnswer())
                await describe(pc, "answer")
        elif word == "candidate":
            await peer.add_candidate(rest)
        elif word == "end-of-candidates":
            await peer.end_of_candidates()
        elif word == "sink":
            peer.sink_left = int(rest)
            say("sinking")
        elif word == "send":
            peer.send(pattern(int(rest)))
        elif word == "burst":
            size, count = (int(x) for x in rest.split())
            message = pattern(size)
            for _ in range(count):
                peer.send(message)
        elif word == "close":
            peer.channel.close()
        elif word == "quit":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
