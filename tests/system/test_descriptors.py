"""The main listener out of file descriptors: accepting pauses with a
growing back-off and one warning per shortage, connections already open are
still served, and accepting resumes once descriptors are free again. The
hub's descriptor limit is lowered from outside with prlimit."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from test_ingress import Hub


def sanitized(binary):
    """True for a build with the address or undefined-behaviour sanitizer:
    their runtime probes memory through a pipe before a virtual-pointer
    check it has not cached, so with no descriptor left it reports faults
    that are not there and ends the process. Such a build cannot run out
    of descriptors honestly."""
    out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
    return "libasan" in out or "libubsan" in out


PAUSED = "accept paused: the process is out of file descriptors or memory"


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def get(sock, path):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while not data.endswith(b'{"status":"ok"}\n'):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit")
def test_out_of_descriptors_pauses_accepting_and_recovers(bin_dir, tmp_path):
    if sanitized(bin_dir / "zelm-hub"):
        pytest.skip("a sanitizer runtime cannot work without descriptors (see sanitized())")
    hub = Hub(bin_dir, tmp_path)
    try:
        assert hub.addr, hub.output()
        check_shortage(hub)
    finally:
        hub.stop()


def check_shortage(hub):
    host, port = hub.addr.rsplit(":", 1)
    pid = hub.proc.pid
    kept = socket.create_connection((host, int(port)), timeout=20)
    assert get(kept, "/healthz").startswith(b"HTTP/1.1 200 OK")
    soft = open(f"/proc/{pid}/limits").read().split("Max open files")[1].split()[0]
    limit = open_fds(pid) + 2
    assert subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={limit}:"]).returncode == 0
    extra = []
    try:
        # Fill the remaining descriptors, then some connections the hub
        # cannot accept; they wait in the listen queue.
        for _ in range(8):
            extra.append(socket.create_connection((host, int(port)), timeout=20))
        deadline_probe = socket.create_connection((host, int(port)), timeout=20)
        extra.append(deadline_probe)
        # Wait (polling the log, no fixed sleep) for the warning.
        for _ in range(2000):
            if PAUSED in hub.output():
                break
            time.sleep(0.01)  # polling interval, not synchronisation
        output = hub.output()
        assert PAUSED in output, output
        # The connection opened before the shortage is still served.
        assert get(kept, "/healthz").startswith(b"HTTP/1.1 200 OK")
    finally:
        for s in extra:
            s.close()
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={soft}:"], check=True)
    # Descriptors are free again: a new connection is accepted and served.
    fresh = socket.create_connection((host, int(port)), timeout=20)
    assert get(fresh, "/healthz").startswith(b"HTTP/1.1 200 OK")
    fresh.close()
    kept.close()
    output = hub.output()
    assert output.count(PAUSED) == 1, output
    assert "accept resumed" in output
    assert 'pause_ms=50' in output
