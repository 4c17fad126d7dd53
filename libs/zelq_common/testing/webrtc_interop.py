"""What the WebRTC interop peers share: the transport's endpoint texts and candidate JSON,
its message framing, and gathering on loopback alone."""

import asyncio
import base64
import json
import sys

FRAG_END = 0
FRAG_MORE = 1
CHUNK = 60000


def split_candidates(sdp):
    """The description without its candidate lines (each line ended CR LF), and the
    candidates as the transport's JSON texts."""
    kept, candidates = [], []
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if not line:
            continue
        if line.startswith("a=candidate:"):
            candidates.append(json.dumps({"candidate": line[2:], "sdpMid": "", "sdpMLineIndex": 0,
                                          "usernameFragment": None}, separators=(",", ":")))
        elif not line.startswith("a=end-of-candidates"):
            kept.append(line + "\r\n")
    return "".join(kept), candidates


def encode_endpoint(sdp, kind):
    text = json.dumps({"ice_policy": "all", "sdp": sdp, "type": kind}, separators=(",", ":"), sort_keys=True)
    return "webrtc://" + base64.b64encode(text.encode()).decode()


def decode_endpoint(endpoint):
    if not endpoint.startswith("webrtc://"):
        raise ValueError("not an endpoint: " + endpoint[:40])
    description = json.loads(base64.b64decode(endpoint[len("webrtc://"):], validate=True))
    return description["sdp"], description["type"]


def candidate_line(text):
    """The candidate line ("candidate:...") and the media-section index of a candidate JSON."""
    candidate = json.loads(text)
    return candidate["candidate"], candidate.get("sdpMLineIndex") or 0


def pattern(size, seed=0):
    """The bytes the C++ tests call pattern(size, seed)."""
    period = bytes((i * 31 + seed) & 0xFF for i in range(256))
    return (period * (size // 256 + 1))[:size]


class Framing:
    """Whole messages out of chunks, and chunks of a whole message."""

    def __init__(self):
        self.partial = bytearray()

    def receive(self, chunk):
        if isinstance(chunk, str) or not chunk or chunk[0] not in (FRAG_END, FRAG_MORE):
            raise ValueError("not a chunk of the transport's framing")
        self.partial += chunk[1:]
        if chunk[0] == FRAG_MORE:
            return []
        whole, self.partial = bytes(self.partial), bytearray()
        return [whole]

    @staticmethod
    def chunks(data):
        if not data:
            return [bytes([FRAG_END])]
        out = []
        for at in range(0, len(data), CHUNK):
            piece = data[at:at + CHUNK]
            out.append(bytes([FRAG_END if at + CHUNK >= len(data) else FRAG_MORE]) + piece)
        return out


def loopback_only(ice_module):
    """Host candidates on 127.0.0.1 alone: the tests never leave loopback."""
    ice_module.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


async def stdin_lines():
    """The test's lines on standard input, without their newlines, up to its end."""
    reader = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        raw = await reader.readline()
        if not raw:
            return
        yield raw.decode().rstrip("\n")
