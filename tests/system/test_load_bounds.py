"""Bounds over the real binary when upstreams and disks misbehave: a
translating connector fed one endless and one giant stream event (memory
stays bounded, the stream fails, the upstream is let go), and an audit
store on a full disk (calls are answered, the failures are counted, shown
in the status report and logged once per interval; /healthz is unmoved)."""
import errno
import json
import os
import pathlib
import socket
import subprocess
import time

import httpx
import pytest

from conftest import HubProcess, write_hub_config
from test_admin import make_key

POLICY = """\
[principals."key:app"]
connectors = ["trans-endless", "trans-giant", "plain", "bulk"]
[principals."key:ops"]
connectors = ["admin:read"]
"""


def config_extra(fake):
    return f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[proxy_connectors]]
id = "trans-endless"
upstream_url = "{fake}/_mode/long-event-0/v1/chat/completions"
wire_format = "open_ai"
stream_response = true

[[proxy_connectors]]
id = "trans-giant"
upstream_url = "{fake}/_mode/long-event-64/v1/chat/completions"
wire_format = "open_ai"
stream_response = true

[[proxy_connectors]]
id = "plain"
upstream_url = "{fake}/v1/messages"

[[proxy_connectors]]
id = "bulk"
upstream_url = "{fake}/_mode/long-event-64/v1/messages"
stream_response = true
"""


def status_kib(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class BoundsHub:
    def __init__(self, directory, fake, audit_path=None):
        (directory / "data").mkdir(parents=True, exist_ok=True)
        config = write_hub_config(directory, config_extra(fake))
        # One key holds every slow reader: its bound of calls in flight is
        # the origin's, not the default quarter of it.
        text = config.read_text().replace(
            'bind = "127.0.0.1:0"\n',
            'bind = "127.0.0.1:0"\nadmin_bind = "127.0.0.1:0"\nupstream_max_calls_per_principal = 256\n', 1)
        if audit_path is not None:
            text = text.replace(f'redb_path = "{directory}/data/audit.redb"', f'redb_path = "{audit_path}"')
        # Every test call of one principal fits in its bucket.
        text += "\n[rate_limit]\nburst = 100000\nrefill_per_sec = 100000.0\n"
        config.write_text(text)
        (directory / "policy.toml").write_text(POLICY)
        keystore = directory / "data" / "keystore.redb"
        self.keys = {p: make_key(keystore, p) for p in ("app", "ops")}
        # A small quarantine, so that memory the hub frees is given back
        # soon enough for its resident size to tell what it holds.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
        self.proc = HubProcess(config, directory / "logs" / "hub.log", env={"ASAN_OPTIONS": asan})
        self.admin_addr = self.proc.wait_for_log("admin listener up")["fields"]["addr"]
        self.main_addr = self.proc.wait_for_log("ingress listener bound")["fields"]["addr"]
        self.main = httpx.Client(base_url=f"http://{self.main_addr}", timeout=60)
        self.admin = httpx.Client(base_url=f"http://{self.admin_addr}", timeout=60)

    def auth(self, who):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def call(self, connector, body):
        return self.main.post(f"/v1/infer/{connector}", json=body, headers=self.auth("app"))

    def metric(self, name):
        body = self.admin.get("/metrics", headers=self.auth("ops")).text
        for line in body.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return None

    def audit_appends(self):
        r = self.main.get("/admin/status", headers=self.auth("ops"))
        assert r.status_code == 200, r.text
        return r.json()["subsystems"]["audit_chain"]["appends"]


MESSAGES = {"model": "m", "max_tokens": 16, "messages": [{"role": "user", "content": "hi"}]}


@pytest.fixture
def bounds_hub(tmp_path, model_upstream):
    hub = BoundsHub(tmp_path, model_upstream.url)
    yield hub
    hub.proc.kill()


@pytest.mark.parametrize("connector,what", [("trans-endless", "an event that never ends"),
                                            ("trans-giant", "a 64 MiB event")])
def test_a_long_stream_event_fails_the_stream_with_memory_bounded(bounds_hub, model_upstream, connector, what):
    assert bounds_hub.call("plain", MESSAGES).status_code == 200
    pid = bounds_hub.proc.proc.pid
    before = status_kib(pid, "VmHWM")
    got = b""
    ended_cleanly = False
    try:
        with bounds_hub.main.stream("POST", f"/v1/infer/{connector}", json=dict(MESSAGES, stream=True),
                                    headers=bounds_hub.auth("app"), timeout=120) as r:
            assert r.status_code == 200
            for piece in r.iter_raw():
                got += piece
            ended_cleanly = True
    except httpx.HTTPError:
        pass  # the hub cuts a stream that failed midway
    assert b"event: message_start" in got, what
    assert b"message_stop" not in got, f"{what}: the stream was closed as if it had ended"
    # The hub stopped reading at the bound: the upstream saw its peer go.
    deadline = time.monotonic() + 60
    while model_upstream.long_events()["left"] < 1 and time.monotonic() < deadline:
        time.sleep(0.05)  # polling the fake, not synchronisation
    long = model_upstream.long_events()
    assert long == {"ended": 0, "left": 1, "bytes": long["bytes"]}, (what, long, ended_cleanly)
    assert long["bytes"] < 32 << 20, f"{what}: {long['bytes']} bytes read before the hub let go"
    grown = status_kib(pid, "VmHWM") - before
    assert grown < 48 * 1024, f"{what}: peak resident size grew by {grown} KiB"
    assert bounds_hub.call("plain", MESSAGES).status_code == 200


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "auditfs"
    mount.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mount)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"no tmpfs: {made.stderr.decode(errors='replace')}")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def fill(directory):
    """Writes a file in `directory` until its file system is full."""
    piece = b"\0" * 65536
    with open(directory / "filler", "wb", buffering=0) as f:
        while True:
            try:
                f.write(piece)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
                break
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass


def test_a_full_audit_disk_is_shown_while_calls_are_answered(tmp_path, model_upstream, small_disk):
    hub = BoundsHub(tmp_path / "hub", model_upstream.url, audit_path=small_disk / "audit.redb")
    try:
        assert hub.call("plain", MESSAGES).status_code == 200
        assert hub.audit_appends() == {"failures": 0, "last_error": None, "state": "ok"}
        assert hub.metric("zelm_audit_append_failures_total") == 0

        fill(small_disk)
        answered = 0
        failed_at = time.monotonic()
        while hub.metric("zelm_audit_append_failures_total") < 20 and answered < 2000:
            r = hub.call("plain", MESSAGES)
            assert r.status_code == 200, r.text
            answered += 1
        failures = hub.metric("zelm_audit_append_failures_total")
        assert failures >= 20, f"{answered} calls answered and none of them failed to be recorded"
        appends = hub.audit_appends()
        assert appends["state"] == "failing", appends
        assert appends["failures"] >= failures
        assert appends["last_error"], appends
        r = hub.main.get("/healthz")
        assert (r.status_code, r.content) == (200, b'{"status":"ok"}\n')

        lines = [e for e in hub.proc.events() if e["fields"].get("message") == "audit insert failed"]
        allowed = 1 + int((time.monotonic() - failed_at) // 10) + 1
        assert 1 <= len(lines) <= allowed, f"{len(lines)} error lines for {failures} failures"
        assert all(e["level"] == "ERROR" for e in lines)
        assert lines[0]["fields"]["count"] >= 1
        assert lines[0]["fields"]["error"]

        (small_disk / "filler").unlink()
        for _ in range(50):
            assert hub.call("plain", MESSAGES).status_code == 200
            if hub.audit_appends()["state"] == "ok":
                break
        assert hub.audit_appends()["state"] == "ok"
    finally:
        hub.proc.kill()


SLOW_READERS = 200


def slow_reader(addr, key):
    """A streamed call whose client reads the head and then nothing."""
    host, port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=60)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    body = json.dumps(dict(MESSAGES, stream=True)).encode()
    s.sendall(b"POST /v1/infer/bulk HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Authorization: Bearer " + key.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
              b"\r\n\r\n" + body)
    head = s.recv(4096)
    assert head.startswith(b"HTTP/1.1 200"), head[:200]
    return s


def settled(read, interval=1.0, timeout=120):
    """Polls read() until two reads `interval` apart agree; answers the value."""
    deadline = time.monotonic() + timeout
    last = read()
    while time.monotonic() < deadline:
        time.sleep(interval)  # polling for the buffers to fill, not synchronisation
        now = read()
        if now == last:
            return now
        last = now
    return last


def test_slow_readers_hold_little_each_and_healthz_answers(bounds_hub, model_upstream):
    pid = bounds_hub.proc.proc.pid
    warm = [slow_reader(bounds_hub.main_addr, bounds_hub.keys["app"]) for _ in range(10)]
    for s in warm:
        s.close()
    settled(lambda: model_upstream.long_events()["left"])
    before = status_kib(pid, "VmRSS")
    readers = [slow_reader(bounds_hub.main_addr, bounds_hub.keys["app"]) for _ in range(SLOW_READERS)]
    try:
        settled(lambda: model_upstream.long_events()["bytes"])
        per_reader = (status_kib(pid, "VmRSS") - before) * 1024 / SLOW_READERS
        r = bounds_hub.main.get("/healthz")
        assert (r.status_code, r.content) == (200, b'{"status":"ok"}\n')
        assert bounds_hub.call("plain", MESSAGES).status_code == 200
        print(f"{per_reader:.0f} bytes per slow reader")
        # A ceiling that a reader whose cost grew with the stream (64 MiB
        # each) would break at once; what a reader costs is measured by
        # bench/slow_readers.py against nginx.
        assert per_reader < 1024 * 1024, f"{per_reader:.0f} bytes per slow reader"
    finally:
        for s in readers:
            s.close()
    left = settled(lambda: model_upstream.long_events()["left"])
    assert left >= 10 + SLOW_READERS, "every stream's upstream is let go once its reader leaves"
