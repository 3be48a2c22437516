"""`quor-sbx run` past its command line: root and status checks, the status
file, and exactly what bubblewrap is handed.

What bubblewrap receives is observed with a reporting stand-in mounted over
/usr/bin/bwrap in a private mount namespace (made with the real bubblewrap),
so these tests see the argument list, environment and descriptors of the
exec itself.
"""
import json
import os
import pathlib
import resource
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sandbox"))
from sandbox_support import (SBX, SHIM, boot_id, finish, identity, outer_bwrap, require_bwrap,  # noqa: E402
                             run, spawn, spec)

TAIL = [SHIM, "@stop", "--"]
SIGPIPE_BIT = 1 << (13 - 1)
ROOT_PASSWD = "root:x:0:0:root:/root:/usr/sbin/nologin\n"
ROOT_GROUP = "root:x:0:\n"


def os_error(number):
    return f"{os.strerror(number)} (os error {number})"


def refused(args, **kwargs):
    done = run([SBX, "run", *args], **kwargs)
    assert (done.returncode, done.stdout) == (125, b""), done.stderr
    return done.stderr.decode()


def unix_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    return s


def read_status(path):
    return path.read_text().splitlines(keepends=True)


def parse_identity(line):
    record = json.loads(line)
    assert list(record) == ["pid", "pgid", "start", "boot_id"]
    assert line == '{"pid":%d,"pgid":%d,"start":%d,"boot_id":"%s"}\n' % tuple(record.values())
    return record


# --- refusals before the status file exists ---------------------------------

def test_root_identity_refusals(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    link = tmp_path / "link"
    link.symlink_to(d)
    sock_path = tmp_path / "s.sock"
    sock = unix_socket(sock_path)
    status = tmp_path / "status"
    prefix = "quor-sbx run: rootIdentity: "
    rows = [
        ("--dir", f"home={identity(d)}={link}", f"{prefix}home ({link}): {os_error(20)}",
         "a symbolic link is not followed to the directory"),
        ("--sock", f"home={identity(d)}={link}",
         f"{prefix}home ({link}) is {identity(link)} of the wrong type, not the recorded {identity(d)}",
         "opened as the link itself, which is no socket"),
        ("--sock", f"home={identity(d)}={d}",
         f"{prefix}home ({d}) is {identity(d)} of the wrong type, not the recorded {identity(d)}",
         "a directory given as a socket"),
        ("--dir", f"home={identity(sock_path)}={sock_path}", f"{prefix}home ({sock_path}): {os_error(20)}",
         "a socket given as a directory fails the directory open"),
        ("--dir", f"home=1:2={d}", f"{prefix}home ({d}) is {identity(d)}, not the recorded 1:2", "other inode"),
        ("--dir", f"home=1:2={tmp_path}/none", f"{prefix}home ({tmp_path}/none): {os_error(2)}", "missing"),
    ]
    for option, root, expected, why in rows:
        err = refused(["--status", str(status), option, root, "--", "--bind-fd", "@home", "/h", "--", *TAIL, "x"])
        assert err == expected + "\n", why
        assert not status.exists(), why
    sock.close()


def test_status_file_that_exists_is_left_untouched(tmp_path):
    existing = tmp_path / "existing"
    existing.write_text("keep")
    dangling = tmp_path / "dangling"
    dangling.symlink_to(tmp_path / "target")
    for path in (existing, dangling):
        err = refused(["--status", str(path), "--", "--", *TAIL, "x"])
        assert err == f"quor-sbx run: statusExists: {path} already exists\n"
    assert existing.read_text() == "keep"
    assert dangling.is_symlink() and not (tmp_path / "target").exists()


def test_status_file_that_cannot_be_created(tmp_path):
    path = tmp_path / "no-dir" / "status"
    assert refused(["--status", str(path), "--", "--", *TAIL, "x"]) == \
        f"quor-sbx run: statusOpen: {path}: {os_error(2)}\n"


# --- refusals once the status file exists -----------------------------------

def descriptor_limit(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


@pytest.mark.parametrize("limit,roots,bwrap_args,why", [
    (5, ["home"], ["--ro-bind-data", "@passwd", "/etc/passwd", "--bind-fd", "@home", "/h"], "pipe for synthesised data"),
    (4, [], ["--ro-bind-fd", "@init", SHIM], "open this binary as @init"),
], ids=["passwd-pipe", "init"])
def test_staging_refusal_goes_into_the_status_file(tmp_path, limit, roots, bwrap_args, why):
    status = tmp_path / "status"
    root_args = [a for name in roots for a in ("--dir", spec(name, tmp_path))]
    err = refused(["--status", str(status), *root_args, "--", *bwrap_args, "--", *TAIL, "x"],
                  preexec_fn=descriptor_limit(limit))
    assert err == f"quor-sbx run: fdStaging: {why}\n"
    assert status.read_text() == '{"refused":"fdStaging","why":"%s"}\n' % why
    assert os.stat(status).st_mode & 0o777 == 0o600 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_staging_failure_after_the_leader_step(tmp_path):
    # Four descriptors are enough to stage the status file but not to move it
    # above the target numbers.
    status = tmp_path / "status"
    err = refused(["--status", str(status), "--", "--", *TAIL, "x"], preexec_fn=descriptor_limit(4))
    assert err == "quor-sbx run: fdStaging\n"
    assert status.read_text() == '{"refused":"fdStaging","why":"after the leader step"}\n'


def test_bubblewrap_that_cannot_be_executed(tmp_path):
    require_bwrap()
    status = tmp_path / "status"
    done = run([*outer_bwrap(hide_bwrap=True), SBX, "run", "--status", str(status), "--", "--", *TAIL, "x"])
    assert (done.returncode, done.stdout, done.stderr) == (125, b"", b"quor-sbx run: exec\n")
    lines = read_status(status)
    assert len(lines) == 2
    record = parse_identity(lines[0])
    assert record["boot_id"] == boot_id()
    assert lines[1] == '{"refused":"exec","why":"after the leader step"}\n'


# --- what bubblewrap is handed -----------------------------------------------

# Opens descriptors that quor-sbx inherits without asking for them.
LEAK = ["/bin/sh", "-c", 'exec "$@" 6</dev/null 9</dev/null', "sh"]


def handover(tmp_path, run_args, *, outer=None):
    """Runs quor-sbx run under the reporting stand-in, with a pipe as its
    standard input and stray inherited descriptors; returns (report, status
    lines, the stop pipe's identity)."""
    require_bwrap()
    status = tmp_path / "status"
    read_end, write_end = os.pipe()
    process = spawn([*(outer or outer_bwrap(fake_bwrap=True)), *LEAK, str(SBX), "run", "--status", str(status),
                     *run_args], stdin=read_end)
    os.close(read_end)
    code, out, err = finish(process)
    pipe = os.fstat(write_end)
    os.close(write_end)
    assert (code, err) == (7, b""), err
    return json.loads(out), read_status(status), (pipe.st_dev, pipe.st_ino)


def test_descriptors_arguments_and_environment_handed_to_bubblewrap(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    sock_path = tmp_path / "b.sock"
    sock = unix_socket(sock_path)
    report, status_lines, stop_pipe = handover(tmp_path, [
        "--dir", spec("home", home), "--sock", spec("b", sock_path), "--",
        "--unshare-pid", "--bind-fd", "@home", "/home/u", "--ro-bind-fd", "@b", "/run/b",
        "--ro-bind-data", "@passwd", "/etc/passwd", "--ro-bind-fd", "@init", SHIM, "--setenv", "A", "@init",
        "--json-status-fd", "@status", "--", *TAIL, "/bin/sh", "-c", "exit 0", ""])
    sock.close()
    assert report["argv"] == [
        "/usr/bin/bwrap", "--unshare-pid", "--bind-fd", "5", "/home/u", "--ro-bind-fd", "6", "/run/b",
        "--ro-bind-data", "7", "/etc/passwd", "--ro-bind-fd", "8", SHIM, "--setenv", "A", "@init",
        "--json-status-fd", "3", "--", SHIM, "4", "--", "/bin/sh", "-c", "exit 0", ""]
    assert report["environ"] == ""
    fds = report["fds"]
    assert sorted(fds, key=int) == ["0", "1", "2", "3", "4", "5", "6", "7", "8"]
    assert all(entry["inheritable"] for entry in fds.values())
    assert fds["0"]["target"] == "/dev/null"
    assert fds["3"]["target"] == str(tmp_path / "status")
    assert (fds["4"]["dev"], fds["4"]["ino"]) == stop_pipe
    assert (fds["5"]["target"], fds["6"]["target"]) == (str(home), str(sock_path))
    assert (fds["7"]["target"].startswith("pipe:"), fds["7"]["content"]) == (True, ROOT_PASSWD)
    assert (fds["8"]["dev"], fds["8"]["ino"]) == (os.stat(SBX).st_dev, os.stat(SBX).st_ino)
    assert int(report["sig_ignored"], 16) & SIGPIPE_BIT
    # The process that became bubblewrap leads its own session.
    assert report["pid"] == report["pgid"] == report["sid"]
    assert len(status_lines) == 1
    record = parse_identity(status_lines[0])
    assert (record["pid"], record["pgid"], record["start"]) == (report["pid"], report["pid"], report["start"])
    assert record["boot_id"] == boot_id()


def test_group_alone_is_numbered_after_the_stop_channel(tmp_path):
    report, _, _ = handover(tmp_path, ["--", "--ro-bind-data", "@group", "/etc/group", "--", *TAIL, "x"])
    assert report["argv"][1:4] == ["--ro-bind-data", "5", "/etc/group"]
    assert sorted(report["fds"], key=int) == ["0", "1", "2", "3", "4", "5"]
    assert report["fds"]["5"]["content"] == ROOT_GROUP


def test_closed_stdin_becomes_a_null_stop_channel(tmp_path):
    # Descriptors 0 to 2 are opened on /dev/null at start-up, so a closed
    # standard input reaches bubblewrap as /dev/null on descriptor 4 (the shim
    # then refuses it as no pipe) instead of a "stopChannel" refusal.
    require_bwrap()
    status = tmp_path / "status"
    done = subprocess.run([*outer_bwrap(fake_bwrap=True), str(SBX), "run", "--status", str(status), "--", "--",
                           *TAIL, "x"], capture_output=True, preexec_fn=lambda: os.close(0), timeout=120)
    assert (done.returncode, done.stderr) == (7, b"")
    report = json.loads(done.stdout)
    assert report["fds"]["4"]["target"] == "/dev/null"


def write_lines(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


@pytest.mark.parametrize("uid,gid,passwd,group,home_name,expected_passwd,expected_group", [
    (1000, 1001, ["alice:x:1000:1000::/home/alice:/bin/sh"], ["staff:x:1001:"], "a:b",
     "alice:x:1000:1001:alice:{home}/a_b:/bin/sh\n", "staff:x:1001:\n"),
    (4242, 4243, ["bad!name:x:4242:4242::/:/bin/sh"], [], "h",
     "quor:x:4242:4243:quor:{home}/h:/bin/sh\n", "quor:x:4243:\n"),
    (4242, 4243, ["caf\u00e9:x:4242:4242::/:/bin/sh"], ["g:x:4243:"], "h",
     "quor:x:4242:4243:quor:{home}/h:/bin/sh\n", "g:x:4243:\n"),
    (1000, 1001, ["other:x:1:1::/:/bin/sh", "bob.b_-1:x:1000:1:::"], ["bad group:x:1001:"], "h",
     "bob.b_-1:x:1000:1001:bob.b_-1:{home}/h:/bin/sh\n", "bob.b_-1:x:1001:\n"),
    (1000, 0, ["al:x:1000:0::/:/bin/sh"], ["root:x:0:"], "h", "al:x:1000:0:al:{home}/h:/bin/sh\n", ""),
], ids=["named", "bad-user-missing-group", "non-ascii-name", "bad-group-takes-user", "gid-zero"])
def test_synthesised_passwd_and_group(tmp_path, uid, gid, passwd, group, home_name, expected_passwd, expected_group):
    require_bwrap("--unshare-user")
    home = tmp_path / home_name
    home.mkdir()
    outer = outer_bwrap(fake_bwrap=True, uid=uid, gid=gid, passwd=write_lines(tmp_path / "passwd", passwd),
                        group=write_lines(tmp_path / "group", group))
    report, _, _ = handover(tmp_path, ["--dir", spec("home", home), "--", "--bind-fd", "@home", "/h",
                                    "--ro-bind-data", "@passwd", "/etc/passwd", "--ro-bind-data", "@group",
                                    "/etc/group", "--", *TAIL, "x"], outer=outer)
    assert report["fds"]["6"]["content"] == ROOT_PASSWD + expected_passwd.format(home=tmp_path)
    assert report["fds"]["7"]["content"] == ROOT_GROUP + expected_group


def test_home_with_newline_is_written_with_an_underscore(tmp_path):
    require_bwrap("--unshare-user")
    home = tmp_path / "a\nb"
    home.mkdir()
    outer = outer_bwrap(fake_bwrap=True, uid=7, gid=7, passwd=write_lines(tmp_path / "passwd", ["u:x:7:7:::"]))
    report, _, _ = handover(tmp_path, ["--dir", spec("home", home), "--", "--bind-fd", "@home", "/h",
                                    "--ro-bind-data", "@passwd", "/etc/passwd", "--", *TAIL, "x"], outer=outer)
    assert report["fds"]["6"]["content"] == ROOT_PASSWD + f"u:x:7:7:u:{tmp_path}/a_b:/bin/sh\n"


def test_uid_zero_gets_only_the_root_lines(tmp_path):
    report, _, _ = handover(tmp_path, ["--dir", spec("home", tmp_path), "--", "--bind-fd", "@home", "/h",
                                    "--ro-bind-data", "@passwd", "/etc/passwd", "--ro-bind-data", "@group",
                                    "/etc/group", "--", *TAIL, "x"])
    assert (report["fds"]["6"]["content"], report["fds"]["7"]["content"]) == (ROOT_PASSWD, ROOT_GROUP)
