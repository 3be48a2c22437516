"""WebSocket messages against their bounds, measured on the real binary from
/proc: the largest message and one byte more (refused on the frame header,
before its payload arrives), 32 sessions sending the largest message at
once (the process message budget holds the hub's memory, each session ends
answered or with 1013, and an HTTP request body beside them is answered),
and the CPU of reassembly against the message's size (one message of 64 MiB
costs about what 64 messages of 1 MiB cost, whole or in fragments).

The sessions are bridges to a loopback upstream that answers each message
with its length; the payloads are Binary and not UTF-8, so the bridge's
guards do not scan them and the hub's work is reading and relaying."""
import asyncio
import http.client
import json
import os
import pathlib
import socket
import struct

import pytest
import websockets

from conftest import MINIMAL_HUB_CONFIG, HubProcess, create_key, write_hub_config
from model_clients import ModelUpstream
from ws_servers import LoopbackWebSocketServer

MIB = 1024 * 1024
LARGEST = 64 * MIB          # server.ws_max_message_bytes, the default
BUDGET = 256 * MIB          # server.ws_message_budget_bytes, the default
# How long a message waits for room before its 1013 (the default is 10 s):
# while the 32 sessions below share the budget, those that find no room
# end after this long, and with the default most sessions wait it out
# one after another once the upstream reads again.
BUDGET_WAIT_SECONDS = 2
PAYLOAD = b"\xff" * LARGEST  # never UTF-8

POLICY = """
[principals."key:ws"]
connectors = ["sink-up", "up-chat"]
"""


class SinkUpstream:
    """Answers each message with its length in decimal. hold() stops the
    upstream's sockets being read (new and open ones) until release()."""

    def __init__(self):
        self.loop_gate = None

        async def handler(ws, path=None):
            if self.loop_gate is not None and not self.loop_gate.is_set():
                ws.transport.pause_reading()
                await self.loop_gate.wait()
                ws.transport.resume_reading()
            async for message in ws:
                await ws.send(str(len(message)))

        self.server = LoopbackWebSocketServer(handler, max_size=None, ping_interval=None)
        self.port = self.server.port

    def _in_loop(self, action):
        async def go():
            action()
        asyncio.run_coroutine_threadsafe(go(), self.server.loop).result(30)

    def hold(self):
        def make():
            self.loop_gate = asyncio.Event()
        self._in_loop(make)

    def release(self):
        self._in_loop(lambda: self.loop_gate.set())

    def stop(self):
        self.server.stop()


def proc_status_kib(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def reset_peak(pid):
    # Writing 5 to clear_refs starts the resident peak (VmHWM) afresh.
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")


def cpu_ticks(pid):
    # utime and stime of every thread, after the parenthesised command name.
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class BudgetHub:
    def __init__(self, directory, sink, model):
        self.key = create_key(directory, "ws")
        extra = f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[stream_upstreams]]
id = "sink-up"
upstream_url = "ws://127.0.0.1:{sink.port}/sink"

[[proxy_connectors]]
id = "up-chat"
upstream_url = "{model.url}/v1/chat/completions"
"""
        base = MINIMAL_HUB_CONFIG.replace('bind = "127.0.0.1:0"\n',
                                          f'bind = "127.0.0.1:0"\nws_budget_wait_seconds = {BUDGET_WAIT_SECONDS}\n', 1)
        config = write_hub_config(directory, extra, base=base)
        (directory / "policy.toml").write_text(POLICY)
        # A small quarantine, so that what the hub frees leaves its resident
        # size soon enough for that size to tell what it holds.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
        self.proc = HubProcess(config, directory / "logs" / "hub.log", env={"ASAN_OPTIONS": asan})
        self.addr = self.proc.wait_for_log("ingress listener bound")["fields"]["addr"]
        self.pid = self.proc.proc.pid

    def url(self, connector="sink-up"):
        return f"ws://{self.addr}/v1/stream/{connector}?token={self.key}"

    def connect(self, **kwargs):
        return websockets.connect(self.url(), max_size=None, ping_interval=None, **kwargs)

    def infer(self, body):
        host, port = self.addr.split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=60)
        conn.request("POST", "/v1/infer/up-chat", body.encode(),
                     {"Content-Type": "application/json", "Authorization": f"Bearer {self.key}"})
        answer = conn.getresponse()
        out = answer.status
        answer.read()
        conn.close()
        return out


@pytest.fixture(scope="module")
def sink():
    s = SinkUpstream()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def hub(tmp_path_factory, sink):
    model = ModelUpstream()
    h = BudgetHub(tmp_path_factory.mktemp("wsbudget"), sink, model)
    yield h
    h.proc.kill()
    model.stop()


def run(coroutine, timeout=300):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def pieces(size, piece=MIB):
    """The first `size` bytes of PAYLOAD as fragments of `piece` bytes."""
    view = memoryview(PAYLOAD)

    async def fragments():
        for at in range(0, size, piece):
            yield view[at:min(size, at + piece)].tobytes()
    return fragments()


# ---- the largest message, and one byte more ------------------------------------------

def raw_session(hub):
    """A socket past the opening handshake of a session, by hand, so that
    frames can be sent that a client library would not send."""
    host, port = hub.addr.split(":")
    s = socket.create_connection((host, int(port)), timeout=60)
    s.sendall((f"GET /v1/stream/sink-up?token={hub.key} HTTP/1.1\r\nHost: {hub.addr}\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        assert got, head
        head += got
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def frame_head(opcode, fin, length):
    # Masked with the key 0, so the payload goes as it is.
    first = (0x80 if fin else 0) | opcode
    return bytes([first, 0x80 | 127]) + struct.pack("!Q", length) + b"\0\0\0\0"


def read_close(s):
    """The status of the hub's next frame, which must be a Close."""
    def exactly(n):
        data = b""
        while len(data) < n:
            got = s.recv(n - len(data))
            assert got, "connection ended without a Close frame"
            data += got
        return data
    first, second = exactly(2)
    assert first == 0x88, hex(first)
    body = exactly(second & 0x7F)
    return struct.unpack("!H", body[:2])[0]


@pytest.mark.parametrize("frames,sent_before", [
    # One frame announcing one byte more than the largest message: refused
    # on its header, with none of its payload needed.
    ([(0x2, True, LARGEST + 1)], 0),
    # Half the largest message, then a last fragment announcing half and one
    # byte more: refused on the second header.
    ([(0x2, False, LARGEST // 2), (0x0, True, LARGEST // 2 + 1)], LARGEST // 2),
])
def test_a_message_one_byte_over_the_largest_is_refused_as_it_arrives(hub, frames, sent_before):
    s = raw_session(hub)
    reset_peak(hub.pid)
    before = proc_status_kib(hub.pid, "VmRSS")
    for opcode, fin, length in frames[:-1]:
        s.sendall(frame_head(opcode, fin, length) + PAYLOAD[:length])
    opcode, fin, length = frames[-1]
    s.sendall(frame_head(opcode, fin, length))
    try:
        # A first piece of the over-long frame, which the hub may close on.
        s.sendall(PAYLOAD[:64 * 1024])
    except OSError:
        pass
    assert read_close(s) == 1009
    s.close()
    grown_mib = (proc_status_kib(hub.pid, "VmHWM") - before) / 1024
    # The hub held what came before the refusal (fragments are joined in
    # one buffer, which may be copied once as it grows), never the message.
    assert grown_mib < 2 * sent_before / MIB + 16, grown_mib


def test_the_largest_message_is_relayed_whole(hub):
    async def go():
        async with hub.connect() as ws:
            await ws.send(PAYLOAD)
            return await ws.recv()
    assert run(go()) == str(LARGEST)


# ---- 32 sessions sending the largest message at once -------------------------------------

def test_32_sessions_of_the_largest_message_stay_within_the_budget(hub, sink):
    sessions = 32
    sink.hold()
    reset_peak(hub.pid)
    before = proc_status_kib(hub.pid, "VmRSS")

    async def one(ws):
        try:
            await ws.send(pieces(LARGEST))
            return "answered", await ws.recv()
        except (websockets.ConnectionClosed, websockets.InvalidState):
            # The hub's Close may come while the rest of the message is sent.
            await ws.wait_closed()
            return "closed", (ws.close_code, ws.close_reason)

    async def go():
        sockets = [await hub.connect() for _ in range(sessions)]
        sending = [asyncio.ensure_future(one(ws)) for ws in sockets]
        loop = asyncio.get_running_loop()
        # The upstream is not read, so no message is given back: the hub
        # reads until the budget is spent.
        deadline = loop.time() + 120
        while proc_status_kib(hub.pid, "VmRSS") - before < (BUDGET * 3 // 4) // 1024:
            assert loop.time() < deadline, "the hub did not fill its message budget"
            assert not all(task.done() for task in sending)
            await asyncio.sleep(0.05)  # polling /proc, not synchronisation
        # A request body beside them is read and answered at once: it is
        # not counted in the message budget.
        status = await loop.run_in_executor(None, hub.infer, json.dumps({"model": "m1", "pad": "x" * (600 * 1024)}))
        await loop.run_in_executor(None, sink.release)
        outcomes = await asyncio.gather(*sending)
        for ws in sockets:
            await ws.close()
        return status, outcomes

    status, outcomes = run(go())
    peak_mib = (proc_status_kib(hub.pid, "VmHWM") - before) / 1024
    print(f"peak growth {peak_mib:.0f} MiB; outcomes "
          f"{sum(1 for kind, _ in outcomes if kind == 'answered')} answered of {sessions}")
    assert status == 200
    for kind, detail in outcomes:
        assert (kind, detail) in (("answered", str(LARGEST)), ("closed", (1013, "no room for the message"))), detail
    # All 32 messages held at once would be 2 GiB. The budget counts the
    # messages' bytes; the rest is the allocator's and the sanitizer's own.
    assert peak_mib < 2 * BUDGET / MIB, peak_mib


# ---- reassembly is linear in the message's size -------------------------------------------

def test_reassembly_cpu_is_linear_in_the_message_size(hub):
    async def cost(send):
        async with hub.connect() as ws:
            # The session is open and idle before the count starts.
            await ws.send(b"\xff")
            assert await ws.recv() == "1"
            start = cpu_ticks(hub.pid)
            answers = await send(ws)
            spent = cpu_ticks(hub.pid) - start
        return answers, spent

    async def one_whole(ws):
        await ws.send(PAYLOAD)
        return [await ws.recv()]

    async def one_in_fragments(ws):
        await ws.send(pieces(LARGEST))
        return [await ws.recv()]

    async def many_small(ws):
        out = []
        for _ in range(64):
            await ws.send(PAYLOAD[:MIB])
            out.append(await ws.recv())
        return out

    whole, whole_ticks = run(cost(one_whole))
    fragmented, fragmented_ticks = run(cost(one_in_fragments))
    small, small_ticks = run(cost(many_small))
    print(f"CPU ticks: one 64 MiB {whole_ticks}, in 1 MiB fragments {fragmented_ticks}, 64 x 1 MiB {small_ticks}")
    assert whole == [str(LARGEST)] and fragmented == [str(LARGEST)] and small == [str(MIB)] * 64
    # The same bytes cost about the same, however they are cut: bounds wide
    # enough for a loaded machine, far below a quadratic reassembly (about
    # 40 times at this size).
    floor = max(small_ticks, 5)
    assert whole_ticks <= 4 * floor, (whole_ticks, small_ticks)
    assert fragmented_ticks <= 4 * floor, (fragmented_ticks, small_ticks)
