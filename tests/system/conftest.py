"""Shared fixtures for the black-box tests.

The programs under test are found in ZELM_BIN_DIR (set by ctest); every test
gets its own temporary directory, so tests may run in parallel.
"""
import os
import pathlib

import pytest

BIN_DIR = pathlib.Path(os.environ.get("ZELM_BIN_DIR", pathlib.Path(__file__).resolve().parents[2] / "build" / "asan" / "bin"))
SOURCE_DIR = pathlib.Path(os.environ.get("ZELM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture
def bin_dir() -> pathlib.Path:
    return BIN_DIR


@pytest.fixture
def source_dir() -> pathlib.Path:
    return SOURCE_DIR


# ---- loopback ports that a server binds later -------------------------------

import random as _random
import socket as _socket


def _ephemeral_low() -> int:
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(kind=_socket.SOCK_STREAM) -> int:
    """A loopback port nothing is bound to, for a server started later (a
    child, a restarted database) or for a port that must stay closed. It
    lies below the kernel's ephemeral range, so no bind to port 0 and no
    outgoing connection of a test running beside this one can take it
    before the server binds it; the choice is random, so two tests rarely
    try the same one."""
    low = _ephemeral_low()
    for _ in range(200):
        port = _random.randrange(10000, low) if low > 11000 else 0
        with _socket.socket(_socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise AssertionError("no free loopback port below the ephemeral range")


# ---- running a zelm-hub server --------------------------------------------

import json
import signal as _signal
import subprocess
import time

HUB = BIN_DIR / "zelm-hub"

# Every section the configuration requires, with paths inside one directory.
MINIMAL_HUB_CONFIG = """\
[server]
bind = "127.0.0.1:0"

[paths]
data_dir = "{dir}/data"
connectors_dir = "{dir}/connectors"
plugins_dir = "{dir}/plugins"
log_file = "{dir}/logs/hub.log"

[logging]
level = "info"
format = "json"

[auth]
keystore = "{dir}/data/keystore.redb"

[audit]
redb_path = "{dir}/data/audit.redb"

[policy]
global_file = "{dir}/policy.toml"
"""


def create_key(directory: pathlib.Path, principal: str) -> str:
    """Makes an API key for `principal` in the keystore of the minimal
    configuration in `directory` (before the hub starts: the embedded
    keystore is locked while it runs); returns the key."""
    (directory / "data").mkdir(parents=True, exist_ok=True)
    made = subprocess.run([str(HUB), "keys", "--keystore", str(directory / "data" / "keystore.redb"), "create",
                           "--principal", principal], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return made.stdout.decode().strip()


def write_hub_config(directory: pathlib.Path, extra: str = "", base: str = MINIMAL_HUB_CONFIG) -> pathlib.Path:
    """Writes hub.toml (the minimal configuration plus `extra`) and an empty
    policy file into `directory`; returns the configuration path."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "policy.toml").write_text("")
    path = directory / "hub.toml"
    path.write_text(base.format(dir=directory) + extra)
    return path


class HubProcess:
    """One zelm-hub server process started with a configuration file.

    Its JSON log (paths.log_file) is the readiness signal: wait_for_log()
    polls it until an event with the given message appears, so no test
    sleeps for synchronisation. Meant for the "json" log format: standard
    output and error are collected only by finish(), so a hub that writes
    much to them before then would block on a full pipe."""

    def __init__(self, config: pathlib.Path, log_file: pathlib.Path, env=None, wrap=()):
        """`wrap`: a command line the hub runs under (zelm_namespace)."""
        self.config = config
        self.log_file = log_file
        # Events of earlier processes on the same log file are not this one's.
        self.log_offset = log_file.stat().st_size if log_file.exists() else 0
        self.proc = subprocess.Popen(
            [*wrap, str(HUB), "--config", str(config)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, **(env or {})})
        self.stdout = b""
        self.stderr = b""

    def events(self):
        """Every JSON event this process has logged so far, in order (a line
        still being written is left for the next call)."""
        if not self.log_file.exists():
            return []
        with open(self.log_file, "rb") as f:
            f.seek(self.log_offset)
            data = f.read()
        out = []
        for line in data.split(b"\n")[:-1]:
            if line.strip():
                out.append(json.loads(line))
        return out

    def messages(self):
        return [e["fields"].get("message") for e in self.events()]

    def wait_for_log(self, message: str, timeout: float = 60.0):
        """Answers the first event whose message is `message`; fails when the
        process ends first or `timeout` passes."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.events():
                if event["fields"].get("message") == message:
                    return event
            if self.proc.poll() is not None:
                self.finish()
                pytest.fail(f"zelm-hub exited with {self.proc.returncode} before logging {message!r}:\n"
                            f"{self.stderr.decode(errors='replace')}")
            time.sleep(0.02)  # polling interval, not synchronisation
        pytest.fail(f"zelm-hub did not log {message!r} within {timeout} s")

    def signal(self, number=_signal.SIGTERM):
        self.proc.send_signal(number)

    def finish(self, timeout: float = 60.0) -> int:
        """Waits for the exit and collects the output streams."""
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout += out
        self.stderr += err
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.finish()

    def stop_cleanly(self):
        """SIGTERM, then the exit, which must be status 0."""
        self.signal(_signal.SIGTERM)
        assert self.finish() == 0, self.stderr[-4000:]

    def admin_mutations(self):
        """The messages of the AdminMutation events on the audit copy
        (standard output, with ZELM_AUDIT_STDOUT=1), in order; complete once
        the process has ended."""
        out = []
        for line in self.stdout.split(b"\n"):
            if line.startswith(b"{"):
                event = json.loads(line)
                if event.get("ev") == "audit" and event.get("kind") == "AdminMutation":
                    out.append(event["message"])
        return out


def zelm_namespace(zelm_dir: pathlib.Path) -> list:
    """The bubblewrap command line that runs a program in a private mount
    namespace with `zelm_dir` bound at /zelm (the hub's fixed directory of
    demo-key files and the architecture image). The new root is bubblewrap's
    own tmpfs holding every top-level entry of the host's (directories bound,
    links kept as links), so /zelm needs no mount point on the host and
    nothing there changes; the network is the host's. The program dies with
    bubblewrap."""
    args = ["bwrap", "--die-with-parent"]
    for entry in sorted(os.listdir("/")):
        path = "/" + entry
        if entry in ("proc", "dev", "zelm"):
            continue
        if os.path.islink(path):
            args += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            args += ["--bind", path, path]
        else:
            args += ["--ro-bind", path, path]
    return args + ["--proc", "/proc", "--dev-bind", "/dev", "/dev", "--bind", str(zelm_dir), "/zelm"]


@pytest.fixture
def hub_factory(tmp_path):
    """Starts zelm-hub servers; each is killed at the end of the test if it
    is still running. Usage: hub = hub_factory(config_path, log_file)."""
    started = []

    def start(config: pathlib.Path, log_file: pathlib.Path = None, env=None) -> HubProcess:
        hub = HubProcess(config, log_file or (config.parent / "logs" / "hub.log"), env)
        started.append(hub)
        return hub

    yield start
    for hub in started:
        hub.kill()


@pytest.fixture
def database_url():
    """A fresh PostgreSQL database on the server of ZELM_TEST_DATABASE_URL
    (scripts/with-postgres), dropped afterwards; skips without one."""
    import secrets as _secrets
    import urllib.parse as _parse
    admin = os.environ.get("ZELM_TEST_DATABASE_URL")
    if not admin:
        pytest.skip("ZELM_TEST_DATABASE_URL is not set")
    name = "zelm_test_" + _secrets.token_hex(6)
    subprocess.run(["psql", admin, "-q", "-c", f"CREATE DATABASE {name}"], check=True, capture_output=True)
    parts = _parse.urlsplit(admin)
    yield _parse.urlunsplit(parts._replace(path="/" + name))
    subprocess.run(["psql", admin, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], capture_output=True)


# ---- fake servers -----------------------------------------------------------

import urllib.request


class FakeServer:
    """A fake of tests/system/fakes run as a child process: it prints
    "PORT n" once it listens on that loopback port, and takes its scripts on
    /_fake/... routes of the same port."""

    def __init__(self, script: pathlib.Path):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(script)], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def call(self, method: str, path: str, body=None) -> bytes:
        """The body of the answer to `method` `path`, with `body` as JSON."""
        data = json.dumps(body).encode() if body is not None else None
        with urllib.request.urlopen(urllib.request.Request(self.url + path, data=data, method=method),
                                    timeout=30) as answer:
            return answer.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def requests_by_outcome(addr: str, bearer: str, connector: str) -> dict:
    """The `requests` samples of one connector by outcome, from the main
    listener's /admin/metrics read with `bearer`."""
    request = urllib.request.Request(f"http://{addr}/admin/metrics", headers={"authorization": f"Bearer {bearer}"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        text = answer.read().decode()
    prefix = f'zelm_requests_total{{connector="{connector}",outcome="'
    counts = {}
    for line in text.splitlines():
        if line.startswith(prefix):
            outcome, value = line[len(prefix):].split('"} ')
            counts[outcome] = float(value)
    return counts


# ---- the fake model upstream ------------------------------------------------

@pytest.fixture
def model_upstream():
    """A fake provider speaking both dialects (tests/system/fakes/model_upstream.py)."""
    from model_clients import ModelUpstream
    upstream = ModelUpstream()
    yield upstream
    upstream.stop()
