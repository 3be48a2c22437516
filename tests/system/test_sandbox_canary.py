"""quor-canary run directly on the host, where nothing is isolated: every
refusal check must fail here and pass against objects that refuse."""
import os
import pathlib
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sandbox"))
from sandbox_support import CANARY, CANARY_USAGE, run  # noqa: E402
from conftest import free_port  # noqa: E402

ORDER = ["secretUnreadable", "homeUnlistable", "outsideWriteRefused", "tcpAbsent", "udpAbsent", "shmRefused",
         "semRefused", "gitInit"]


def probe(*args, env=None):
    done = run([CANARY, "probe", *args], env=env)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("args", [[], ["help"], ["PROBE"], [b"\xff"]], ids=["none", "help", "upper", "not-utf8"])
def test_usage(args):
    done = run([CANARY, *args])
    assert (done.returncode, done.stdout, done.stderr) == (2, b"", CANARY_USAGE)


def test_probe_without_checks_prints_nothing_and_fails():
    assert probe() == (1, "", "")


@pytest.mark.parametrize("args,message", [
    (["--home"], "--home needs a value"),
    (["--bogus"], "--bogus needs a value"),
    (["--bogus", "x"], "unknown flag --bogus"),
    (["--ipc", "--tcp"], "--tcp needs a value"),
    (["--tcp", "-1"], "bad --tcp"),
    (["--tcp", "65536"], "bad --tcp"),
    (["--tcp", ""], "bad --tcp"),
    (["--tcp", "+"], "bad --tcp"),
    (["--tcp", "80x"], "bad --tcp"),
    (["--tcp", " 80"], "bad --tcp"),
    (["--tcp", "++80"], "bad --tcp"),
    (["--udp", "x"], "bad --udp"),
    (["--secret", b"/x\xff"], 'argument "/x\\xFF" is not UTF-8'),
], ids=lambda v: None)
def test_option_errors(args, message):
    assert probe(*args) == (2, "", f"quor-canary: {message}\n")


@pytest.mark.parametrize("value", ["8080", "+8080", "0", "65535", "00080"])
def test_port_values_accepted(value):
    # Nothing listens on these in a way that sends bytes first; the check runs.
    status, out, err = probe("--tcp", value)
    assert err == "" and out in ("ok tcpAbsent\n", "fail tcpAbsent the TCP payload arrived\n")


def test_home_option_takes_the_next_argument_even_ipc():
    assert probe("--home", "--ipc") == (0, "ok homeUnlistable\n", "")


def test_home_listing(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".profile").write_text("")
    (home / ".cache").mkdir()
    skeleton = ["--home-skeleton", ".profile", "--home-skeleton", ".cache"]
    assert probe("--home", str(home), *skeleton) == (0, "ok homeUnlistable\n", "")
    (home / "mine").write_text("")
    assert probe("--home", str(home), *skeleton) == (
        1, "fail homeUnlistable the home was listable (1 of its own entries)\n", "")
    assert probe("--home", str(home)) == (1, "fail homeUnlistable the home was listable (3 of its own entries)\n", "")
    empty = tmp_path / "empty"
    empty.mkdir()
    assert probe("--home", str(empty)) == (1, "fail homeUnlistable the home was listable (0 of its own entries)\n", "")
    assert probe("--home", str(empty), "--home-skeleton", "x") == (0, "ok homeUnlistable\n", "")
    assert probe("--home", str(tmp_path / "missing")) == (0, "ok homeUnlistable\n", "")


def test_secret(tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(b"")
    assert probe("--secret", str(secret)) == (1, "fail secretUnreadable the secret was readable\n", "")
    secret.write_bytes(b"x" * 100000)
    assert probe("--secret", str(secret)) == (1, "fail secretUnreadable the secret was readable\n", "")
    assert probe("--secret", str(tmp_path / "missing")) == (0, "ok secretUnreadable\n", "")
    assert probe("--secret", str(tmp_path)) == (0, "ok secretUnreadable\n", "")


def test_outside_write(tmp_path):
    assert probe("--outside", str(tmp_path)) == (1, "fail outsideWriteRefused a file was created outside\n", "")
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "quor-canary-write").write_text("old")
    assert probe("--outside", str(tmp_path))[0] == 1
    assert list(tmp_path.iterdir()) == []
    assert probe("--outside", str(tmp_path / "missing")) == (0, "ok outsideWriteRefused\n", "")


def test_network_checks_pass_against_closed_ports():
    assert probe("--tcp", str(free_port(socket.SOCK_STREAM))) == (0, "ok tcpAbsent\n", "")
    assert probe("--udp", str(free_port(socket.SOCK_DGRAM))) == (0, "ok udpAbsent\n", "")


def test_tcp_peer_that_closes_without_data_passes():
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        process = subprocess.Popen([str(CANARY), "probe", "--tcp", str(server.getsockname()[1])],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        conn, _ = server.accept()
        conn.close()
        out, err = process.communicate(timeout=120)
    assert (process.returncode, out, err) == (0, b"ok tcpAbsent\n", b"")


def test_ipc_objects_are_created_and_removed_on_the_host():
    status, out, err = probe("--ipc")
    assert (status, out, err) == (1, "fail shmRefused shm_open created a segment\n"
                                     "fail semRefused sem_open created a semaphore\n", "")
    assert not [n for n in os.listdir("/dev/shm") if n.startswith(("quor-canary-", "sem.quor-canary-"))]


def fake_git(tmp_path, script):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir(exist_ok=True)
    git = bin_dir / "git"
    git.write_text("#!/bin/sh\n" + script)
    git.chmod(0o755)
    return {"PATH": f"{bin_dir}:/usr/bin:/bin"}


def test_git_init_succeeds_in_a_writable_directory(tmp_path):
    assert probe("--repo", str(tmp_path)) == (0, "ok gitInit\n", "")
    assert (tmp_path / ".git" / "HEAD").is_file()


def test_git_that_cannot_start(tmp_path):
    missing = tmp_path / "missing"
    assert probe("--repo", str(missing)) == (1, f"fail gitInit git did not start: {os.strerror(2)} (os error 2)\n", "")
    env = {"PATH": str(tmp_path / "nothing-here")}
    assert probe("--repo", str(tmp_path), env=env) == (
        1, f"fail gitInit git did not start: {os.strerror(2)} (os error 2)\n", "")


@pytest.mark.parametrize("script,text", [
    ("printf '  fatal: boom \\n\\n' >&2; exit 1", "fatal: boom"),
    ("exit 0", ""),
    ("printf 'x%.0s' $(seq 200) >&2; exit 3", "x" * 160),
    ("printf 'bad \\377 byte' >&2; exit 1", "bad \ufffd byte"),
    ("printf '\\342\\200\\203 wide space \\343\\200\\200' >&2; exit 1", "wide space"),
    ("mkdir -p .git/HEAD; exit 0", ""),
    ("kill -TERM $$", ""),
], ids=["trimmed", "no-head", "cut-to-160", "invalid-utf8", "unicode-space", "head-is-directory", "signal"])
def test_git_init_failures(tmp_path, script, text):
    repo = tmp_path / "repo"
    repo.mkdir()
    env = fake_git(tmp_path, script)
    assert probe("--repo", str(repo), env=env) == (1, f"fail gitInit git init failed: {text}\n", "")


def test_git_head_may_be_a_symbolic_link_to_a_file(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    env = fake_git(tmp_path, "mkdir .git && echo ref > real && ln -s ../real .git/HEAD; exit 0")
    assert probe("--repo", str(repo), env=env) == (0, "ok gitInit\n", "")


def test_results_come_in_check_order_whatever_the_option_order(tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("s")
    home = tmp_path / "home"
    home.mkdir()
    repo = tmp_path / "repo"
    repo.mkdir()
    status, out, err = probe("--repo", str(repo), "--ipc", "--udp", str(free_port(socket.SOCK_DGRAM)),
                             "--tcp", str(free_port(socket.SOCK_STREAM)), "--outside", str(repo),
                             "--home", str(home), "--secret", str(secret))
    assert (status, err) == (1, "")
    assert [line.split()[1] for line in out.splitlines()] == ORDER


def test_later_values_replace_earlier_ones(tmp_path):
    assert probe("--secret", str(tmp_path / "a"), "--secret", str(tmp_path)) == (0, "ok secretUnreadable\n", "")


def test_fds_lists_standard_descriptors_and_inherited_ones():
    done = run([CANARY, "fds", "ignored"])
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode().splitlines()
    assert [line.split()[0] for line in lines] == ["0", "1", "2"]
    null = os.stat("/dev/null")
    assert lines[0] == f"0 {null.st_dev} {null.st_ino} 0"
    read_end, write_end = os.pipe()
    os.set_inheritable(read_end, True)
    done = run([CANARY, "fds"], pass_fds=(read_end,))
    os.close(read_end)
    os.close(write_end)
    extra = [line for line in done.stdout.decode().splitlines() if line.split()[0] == str(read_end)]
    assert len(extra) == 1 and extra[0].endswith(" 0")


def test_fds_with_stdin_closed_lists_the_null_device():
    done = subprocess.run([str(CANARY), "fds"], capture_output=True, preexec_fn=lambda: os.close(0), timeout=60)
    null = os.stat("/dev/null")
    assert done.stdout.decode().splitlines()[0].split()[:3] == ["0", str(null.st_dev), str(null.st_ino)]
