"""The README's first ten minutes, run as written against the real binary
with the example configuration: the key command, the start, the printed
password, the sign-in and console pages, the first curl call and the reset
of the initial credentials. The commands are read from the README itself.
Only the three fixed ports change (the listener, the admin listener and the
model server, here a fake upstream), so that the test can run beside
others; the directory layout is the checkout's (examples/, build/bin/,
data/), in a scratch directory."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time

import httpx
import pytest

from conftest import BIN_DIR, SOURCE_DIR, free_port
from model_clients import REPLY, ModelUpstream

PASSWORD = re.compile(r"local admin: initial credentials created\. User name: admin  Password: ([0-9a-f]{32})\n")
ANSI = "\x1b["


def readme_section(title):
    text = (SOURCE_DIR / "README.md").read_text()
    start = text.index("## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def commands(section):
    """The section's indented command lines (code blocks), in order."""
    return [line.strip() for line in section.splitlines() if line.startswith("       ") and line.strip()]


class Checkout:
    """A scratch directory laid out like the checkout, with the example
    files and the built programs, the fixed ports swapped for free ones."""

    def __init__(self, root, upstream_port):
        self.root = root
        self.ports = {"8080": str(free_port()), "9090": str(free_port()), "11434": str(upstream_port)}
        shutil.copytree(SOURCE_DIR / "examples", root / "examples")
        (root / "build").mkdir()
        (root / "build" / "bin").symlink_to(BIN_DIR)
        config = root / "examples" / "hub.toml"
        config.write_text(self.swap(config.read_text()))
        self.proc = None

    def swap(self, text):
        for fixed, port in self.ports.items():
            text = text.replace("127.0.0.1:" + fixed, "127.0.0.1:" + port)
        return text

    def sh(self, line):
        return subprocess.run(["bash", "-c", self.swap(line)], cwd=self.root, capture_output=True, timeout=120)

    def start(self):
        """`make run` without the build: the command its recipe runs."""
        env = {k: v for k, v in os.environ.items() if k != "NO_COLOR" and not k.lower().endswith("_proxy")}
        self.out = open(self.root / f"out-{time.monotonic_ns()}.txt", "w+b")
        self.err = open(self.root / f"err-{time.monotonic_ns()}.txt", "w+b")
        self.proc = subprocess.Popen(["build/bin/zelm-hub", "--config", "examples/hub.toml"], cwd=self.root,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, env=env)
        deadline = time.monotonic() + 90
        while b"zelm-hub starting" not in self.stdout():
            assert self.proc.poll() is None, self.stdout() + self.stderr()
            assert time.monotonic() < deadline, self.stdout() + self.stderr()
            time.sleep(0.1)

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            assert self.proc.wait(timeout=60) == 0, self.stderr()[-3000:]
        self.proc = None

    def url(self, path):
        return "http://127.0.0.1:" + self.ports["8080"] + path


@pytest.fixture
def upstream():
    fake = ModelUpstream()
    yield fake
    fake.stop()


def test_first_ten_minutes_as_written(tmp_path, upstream):
    port = int(upstream.url.rsplit(":", 1)[1])
    checkout = Checkout(tmp_path, port)
    section = readme_section("The first ten minutes")
    lines = commands(section)
    setup = [c for c in lines if not c.startswith("curl ") and c != "make build"]
    curls = [c for c in lines if c.startswith("curl ")]
    assert "make build" in lines and len(setup) == 2 and len(curls) == 1, lines
    for line in ("make run", "/admin/login", "/admin/console", "data/admin-auth.json", "/ollama/v1", "x-zelm-token"):
        assert line in section, line
    try:
        for line in setup:
            done = checkout.sh(line)
            assert done.returncode == 0, (line, done.stderr)
        assert (tmp_path / "data" / "demo.key").read_text().strip()

        checkout.start()
        first = PASSWORD.search(checkout.stderr().decode())
        assert first, checkout.stderr()
        log = checkout.stdout().decode()
        assert ANSI not in log, "start-up output to a file carries no colours"
        assert "policy grants name connectors" not in log, "the example policy passes the grant check"
        assert "group:admin" not in log
        for path in ("/admin/login", "/admin/console", "/"):
            assert httpx.get(checkout.url(path)).status_code == 200, path
        agent = httpx.get(checkout.url("/v1/agents/admin"), headers={
            "authorization": "Bearer " + (tmp_path / "data" / "demo.key").read_text().strip()})
        assert agent.status_code == 200 and agent.json()["llm"]["connector"] == "local-llama", agent.text
        # The console's chat: the example's admin agent answers through the model.
        chat = httpx.post(checkout.url("/v1/agent/admin"), content="Summarise the system status.", timeout=60,
                          headers={"authorization": agent.request.headers["authorization"],
                                   "content-type": "text/plain", "x-zelm-session": "console-abcdefgh"})
        assert chat.status_code == 200 and chat.json()["answer"] == REPLY, chat.text

        done = checkout.sh(curls[0] + " -s -w '\\n%{http_code}'")
        body, status = done.stdout.decode().rsplit("\n", 1)
        assert done.returncode == 0 and status == "200", (done.stdout, done.stderr)
        assert REPLY in body
        seen = upstream.requests()[-1]
        assert seen["path"] == "/v1/chat/completions" and json.loads(seen["body"])["model"] == "llama3.2"

        # A lost password: stop, remove the credentials file, start again.
        checkout.stop()
        assert not PASSWORD.search(checkout.stderr().decode()[first.end():])
        (tmp_path / "data" / "admin-auth.json").unlink()
        checkout.start()
        again = PASSWORD.search(checkout.stderr().decode())
        assert again and again.group(1) != first.group(1)
        signed = httpx.post(checkout.url("/admin/login"), json={"username": "admin", "password": again.group(1)})
        assert signed.status_code == 200, signed.text
    finally:
        checkout.stop()


def test_colours_only_on_a_terminal(tmp_path, upstream):
    """The text log is coloured on a terminal and plain into a pipe."""
    import pty
    checkout = Checkout(tmp_path, int(upstream.url.rsplit(":", 1)[1]))
    (tmp_path / "data").mkdir()
    leader, follower = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    proc = subprocess.Popen([str(BIN_DIR / "zelm-hub"), "--config", "examples/hub.toml"], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=follower, stderr=subprocess.DEVNULL, env=env)
    os.close(follower)
    seen = b""
    try:
        deadline = time.monotonic() + 90
        while b"zelm-hub starting" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        os.close(leader)
    assert b"zelm-hub starting" in seen, seen[-2000:]
    assert ANSI.encode() in seen, "a terminal gets colours"
