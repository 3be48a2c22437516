"""End to end under the real bubblewrap: quor-sbx run starts quor-init as
the first process of the sandbox, quor-canary probes from inside, and
quor-sbx listen runs outside as the network target."""
import json
import os
import pathlib
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sandbox"))
from sandbox_support import (CANARY, SANITIZER_ENV, SBX, SHIM, boot_id, finish, require_bwrap,  # noqa: E402
                             spawn, spec, start_time_of, wait_for)

TAIL = [SHIM, "@stop", "--"]
BASE = ["--ro-bind", "/", "/", "--tmpfs", "/run", "--ro-bind-fd", "@init", SHIM, "--proc", "/proc", "--dev", "/dev",
        "--die-with-parent", *SANITIZER_ENV, "--setenv", "PATH", "/usr/bin:/bin"]
NAMESPACES = ["--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup"]


def sandbox(tmp_path, bwrap_args, command, *, roots=(), process_group=None):
    """Starts quor-sbx run; returns (process, stop channel write end, status path)."""
    status = tmp_path / "status"
    read_end, write_end = os.pipe()
    root_args = [a for kind, name, path in roots for a in (kind, spec(name, path))]
    process = spawn([str(SBX), "run", "--status", str(status), *root_args, "--", *BASE, *bwrap_args, "--", *TAIL,
                     *command], stdin=read_end, process_group=process_group)
    os.close(read_end)
    return process, write_end, status


def run_sandboxed(tmp_path, bwrap_args, command, **kwargs):
    process, stop, status = sandbox(tmp_path, bwrap_args, command, **kwargs)
    result = finish(process)
    os.close(stop)
    return result, status


def start_listen():
    process = subprocess.Popen([str(SBX), "listen"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    tcp = int(process.stdout.readline().split()[1])
    udp = int(process.stdout.readline().split()[1])
    return process, tcp, udp


def stop_listen(process):
    process.stdin.close()
    assert process.wait(timeout=120) == 0


@pytest.fixture
def listener():
    process, tcp, udp = start_listen()
    yield tcp, udp
    stop_listen(process)


def test_exit_status_passes_through_bubblewrap(tmp_path):
    require_bwrap("--unshare-pid")
    for unshare in ([], ["--unshare-pid"]):
        work = tmp_path / f"w{len(unshare)}"
        work.mkdir()
        (code, out, err), _ = run_sandboxed(work, unshare, ["/bin/sh", "-c", "exit 5"])
        assert (code, out, err) == (5, b"", b"")


def test_network_is_reachable_without_a_network_namespace(tmp_path, listener):
    require_bwrap()
    tcp, udp = listener
    (code, out, err), _ = run_sandboxed(tmp_path, [], [str(CANARY), "probe", "--tcp", str(tcp), "--udp", str(udp)])
    assert (code, err) == (1, b"")
    assert out == b"fail tcpAbsent the TCP payload arrived\nfail udpAbsent the UDP echo arrived\n"


def test_network_namespace_hides_the_listener(tmp_path, listener):
    require_bwrap("--unshare-net")
    tcp, udp = listener
    (code, out, err), _ = run_sandboxed(tmp_path, ["--unshare-net"],
                                        [str(CANARY), "probe", "--tcp", str(tcp), "--udp", str(udp)])
    assert (code, out, err) == (0, b"ok tcpAbsent\nok udpAbsent\n", b"")


def test_full_isolation_probe(tmp_path, listener):
    require_bwrap(*NAMESPACES, "--unshare-net", "--disable-userns")
    tcp, udp = listener
    home = tmp_path / "home"
    home.mkdir()
    (home / ".profile").write_text("")
    repo = tmp_path / "repo"
    repo.mkdir()
    secret_dir = tmp_path / "secret"
    secret_dir.mkdir()
    (secret_dir / "key").write_text("s3cret")
    outside = tmp_path / "outside"
    outside.mkdir()
    bwrap_args = [*NAMESPACES, "--unshare-net", "--disable-userns", "--cap-drop", "ALL", "--remount-ro", "/dev",
                  "--tmpfs", str(secret_dir), "--tmpfs", "/home", "--bind-fd", "@home", "/home/u",
                  "--bind-fd", "@repo", "/home/u/repo", "--ro-bind-data", "@passwd", "/etc/passwd",
                  "--ro-bind-data", "@group", "/etc/group", "--setenv", "HOME", "/home/u", "--chdir", "/home/u"]
    command = [str(CANARY), "probe", "--secret", str(secret_dir / "key"), "--home", "/home/u",
               "--home-skeleton", ".profile", "--home-skeleton", "repo", "--outside", str(outside),
               "--tcp", str(tcp), "--udp", str(udp), "--ipc", "--repo", "/home/u/repo"]
    (code, out, err), _ = run_sandboxed(tmp_path, bwrap_args, command,
                                        roots=[("--dir", "home", home), ("--dir", "repo", repo)])
    assert err == b""
    assert out.decode().splitlines() == [
        "ok secretUnreadable", "ok homeUnlistable", "ok outsideWriteRefused", "ok tcpAbsent", "ok udpAbsent",
        "ok shmRefused", "ok semRefused", "ok gitInit"]
    assert code == 0
    assert (repo / ".git" / "HEAD").is_file()
    assert list(outside.iterdir()) == []


def test_command_inside_has_only_the_standard_descriptors(tmp_path):
    require_bwrap("--unshare-pid")
    for unshare in ([], ["--unshare-pid"]):
        work = tmp_path / f"w{len(unshare)}"
        work.mkdir()
        (code, out, err), _ = run_sandboxed(work, [*unshare, "--json-status-fd", "@status"], [str(CANARY), "fds"])
        assert (code, err) == (0, b"")
        assert [line.split()[0] for line in out.decode().splitlines()] == ["0", "1", "2"]


def test_status_file_holds_the_identity_of_bubblewrap(tmp_path):
    require_bwrap("--unshare-pid")
    process, stop, status = sandbox(tmp_path, ["--unshare-pid", "--json-status-fd", "@status"],
                                    ["/bin/sh", "-c", "echo started; exec sleep 1000"])
    assert process.stdout.readline() == b"started\n"
    wait_for(lambda: status.exists() and status.read_text().count("\n") >= 2, "the status lines")
    lines = status.read_text().splitlines()
    record = json.loads(lines[0])
    assert lines[0] == '{"pid":%d,"pgid":%d,"start":%d,"boot_id":"%s"}' % (
        process.pid, process.pid, start_time_of(process.pid), boot_id())
    assert record["pid"] == process.pid
    assert "child-pid" in json.loads(lines[1])
    os.close(stop)
    assert finish(process) == (143, b"", b"")
    # bubblewrap adds its exit record after the command has ended.
    assert json.loads(status.read_text().splitlines()[-1]) == {"exit-code": 143}


@pytest.mark.parametrize("unshare", [[], ["--unshare-pid"]], ids=["same-pid-namespace", "own-pid-namespace"])
@pytest.mark.parametrize("how", ["byte", "close"])
def test_stop_channel_stops_the_command(tmp_path, unshare, how):
    require_bwrap(*unshare)
    script = "trap 'echo got-term; exit 42' TERM; echo ready; while :; do sleep 0.1; done"
    process, stop, _ = sandbox(tmp_path, unshare, ["/bin/sh", "-c", script])
    assert process.stdout.readline() == b"ready\n"
    if how == "byte":
        os.write(stop, b"\n")
    else:
        os.close(stop)
    code, out, err = finish(process)
    if how == "byte":
        os.close(stop)
    assert (code, out, err) == (42, b"got-term\n", b"")


def test_process_group_leader_forks_and_mirrors_the_exit_status(tmp_path):
    require_bwrap()
    process, stop, status = sandbox(tmp_path, [], ["/bin/sh", "-c", "exit 6"], process_group=0)
    assert finish(process) == (6, b"", b"")
    os.close(stop)
    record = json.loads(status.read_text().splitlines()[0])
    assert record["pid"] != process.pid
    assert record["pgid"] == record["pid"]


def test_passwd_inside_the_sandbox(tmp_path):
    require_bwrap()
    home = tmp_path / "home"
    home.mkdir()
    (code, out, err), _ = run_sandboxed(
        tmp_path, ["--tmpfs", "/home", "--bind-fd", "@home", "/home/u", "--ro-bind-data", "@passwd", "/etc/passwd",
                   "--ro-bind-data", "@group", "/etc/group"], ["/bin/cat", "/etc/passwd", "/etc/group"],
        roots=[("--dir", "home", home)])
    assert (code, out, err) == (0, b"root:x:0:0:root:/root:/usr/sbin/nologin\nroot:x:0:\n", b"")


def test_socket_root_is_reachable_inside(tmp_path):
    require_bwrap()
    path = tmp_path / "s.sock"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)
    process, stop, _ = sandbox(tmp_path, ["--ro-bind-fd", "@sock", "/run/s.sock"],
                               ["/usr/bin/python3", "-c",
                                "import socket; s = socket.socket(socket.AF_UNIX); s.connect('/run/s.sock');"
                                " s.sendall(b'hello')"], roots=[("--sock", "sock", path)])
    conn, _ = server.accept()
    assert conn.recv(16) == b"hello"
    conn.close()
    server.close()
    assert finish(process) == (0, b"", b"")
    os.close(stop)
