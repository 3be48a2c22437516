"""`quor-sbx listen` and `quor-sbx fsync`, run directly."""
import os
import pathlib
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sandbox"))
from sandbox_support import SBX, identity, run, spec  # noqa: E402

PAYLOAD = b"QUOR-TCP-PAYLOAD"


def start_listen(*extra):
    process = subprocess.Popen([str(SBX), "listen", *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    tcp = process.stdout.readline()
    udp = process.stdout.readline()
    assert tcp.startswith(b"tcp ") and tcp.endswith(b"\n"), tcp
    assert udp.startswith(b"udp ") and udp.endswith(b"\n"), udp
    return process, int(tcp[4:-1]), int(udp[4:-1])


def stop_listen(process):
    process.stdin.close()
    rest = process.stdout.read()
    err = process.stderr.read()
    assert process.wait(timeout=120) == 0
    assert (rest, err) == (b"", b"")


def tcp_receive(port):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        data = b""
        while chunk := conn.recv(64):
            data += chunk
        return data


def udp_echo(port, datagram):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(60)
        s.sendto(datagram, ("127.0.0.1", port))
        reply, sender = s.recvfrom(1024)
        assert sender == ("127.0.0.1", port)
        return reply


@pytest.mark.parametrize("extra", [[], ["ignored", "--flag"]], ids=["alone", "extra-arguments"])
def test_listen_serves_payload_and_echo_until_stdin_ends(extra):
    process, tcp, udp = start_listen(*extra)
    # Input before the end has no effect.
    process.stdin.write(b"stop?\n")
    process.stdin.flush()
    assert tcp_receive(tcp) == PAYLOAD
    assert tcp_receive(tcp) == PAYLOAD
    assert udp_echo(udp, b"quor-udp-ping") == b"quor-udp-ping"
    assert udp_echo(udp, bytes(range(100))) == bytes(range(64))
    assert udp_echo(udp, b"") == b""
    stop_listen(process)


@pytest.mark.parametrize("stdin", ["empty-file", "closed"])
def test_listen_with_input_already_ended_exits_at_once(tmp_path, stdin):
    if stdin == "empty-file":
        empty = tmp_path / "empty"
        empty.write_bytes(b"")
        with open(empty, "rb") as f:
            done = subprocess.run([str(SBX), "listen"], stdin=f, capture_output=True, timeout=120)
    else:
        done = subprocess.run([str(SBX), "listen"], capture_output=True, timeout=120,
                              preexec_fn=lambda: os.close(0))
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode().splitlines()
    assert [line.split()[0] for line in lines] == ["tcp", "udp"]
    assert all(0 < int(line.split()[1]) < 65536 for line in lines)


def test_listen_reports_a_broken_standard_output():
    read_end, write_end = os.pipe()
    os.close(read_end)
    done = subprocess.run([str(SBX), "listen"], stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                          timeout=120)
    os.close(write_end)
    assert done.returncode == 125
    assert done.stderr == f"quor-sbx listen: {os.strerror(32)} (os error 32)\n".encode()


def fsync_refusal(args):
    done = run([SBX, "fsync", *args])
    assert (done.returncode, done.stdout) == (125, b""), done.stderr
    return done.stderr.decode()


@pytest.mark.parametrize("args,expected,why", [
    ([], "usage: nothing to sync", "no arguments"),
    (["--file"], 'usage: "--file" needs a value', "file without value"),
    (["--dir"], 'usage: "--dir" needs a value', "dir without value"),
    (["--sync", "a=1:2=/x"], 'usage: unknown option "--sync"', "other option"),
    ([b"--f\xffile", "a=1:2=/x"], 'usage: unknown option "--f\\xFFile"', "not UTF-8"),
    (["--file", "a=1=/x"], 'usage: root spec "a=1=/x" is not <name>=<dev>:<ino>=<path>', "root spec shape"),
    (["--file", "status=1:2=/x"], 'usage: root name "status" is not [a-z][a-z0-9_]* or is reserved', "reserved"),
    (["--file", "a=1:2=/nonexistent/x", "--dir", "a=3:4=/nonexistent/y"], 'usage: entry name "a" given twice',
     "same name, nothing opened"),
    (["--file", "a=1:2=/nonexistent/x", "x"], 'usage: unknown option "x"', "stray word"),
], ids=lambda v: v if isinstance(v, str) and " " not in v else None)
def test_fsync_usage_refusals(args, expected, why):
    assert fsync_refusal(args) == f"quor-sbx fsync: {expected}\n"


def test_fsync_flushes_checked_files_and_directories(tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"data")
    done = run([SBX, "fsync", "--file", spec("f", f), "--dir", spec("d", tmp_path)])
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")


def test_fsync_identity_refusals(tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"data")
    d = tmp_path / "d"
    d.mkdir()
    link = tmp_path / "link"
    link.symlink_to(f)
    replaced = tmp_path / "replaced"
    replaced.write_bytes(b"old")
    old_identity = identity(replaced)
    fresh = tmp_path / "fresh"
    fresh.write_bytes(b"new")
    os.replace(fresh, replaced)
    assert identity(replaced) != old_identity
    missing = tmp_path / "missing"
    prefix = "quor-sbx fsync: rootIdentity: "
    rows = [
        (["--file", spec("d", d)], f"{prefix}d ({d}) is not the recorded {identity(d)} (wrong type)"),
        (["--dir", spec("f", f)], f"{prefix}f ({f}): {os.strerror(20)} (os error 20)"),
        (["--file", f"l={identity(f)}={link}"], f"{prefix}l ({link}): {os.strerror(40)} (os error 40)"),
        (["--file", f"r={old_identity}={replaced}"], f"{prefix}r ({replaced}) is not the recorded {old_identity}"),
        (["--file", f"m=1:2={missing}"], f"{prefix}m ({missing}): {os.strerror(2)} (os error 2)"),
        (["--file", spec("f", f), "--dir", spec("d", d), "--file", f"x=1:2={f}"],
         f"{prefix}x ({f}) is not the recorded 1:2"),
        (["--dir", f"w=1:2={d}"], f"{prefix}w ({d}) is not the recorded 1:2"),
    ]
    for args, expected in rows:
        assert fsync_refusal(args) == expected + "\n", args
