"""quor-sbx program entry and the `run` command-line checks.

Every refusal here happens before anything is opened, so no bubblewrap is
needed: each row gives the arguments after "run" and the exact line that
must appear on standard error, with exit status 125 and nothing on standard
output.
"""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sandbox"))
from sandbox_support import SBX, SBX_USAGE, INIT_USAGE, run  # noqa: E402

TAIL = ["/run/quor/quor-init", "@stop", "--", "/bin/sh"]
NAME_32 = "a" + "b" * 31
NAME_33 = "a" + "b" * 32
NOT_TAIL = "expected `/run/quor/quor-init @stop -- <exe> [arg…]` after bwrap's `--`"


def refused(args):
    done = run([SBX, "run", *args])
    assert done.stdout == b""
    assert done.returncode == 125, done.stderr
    return done.stderr


@pytest.mark.parametrize("args", [
    [],
    ["help"],
    ["RUN"],
    [b"\xffrun"],
    ["run\x7f"],
], ids=["no-arguments", "help", "upper-case", "not-utf8", "near-miss"])
def test_unknown_subcommand_prints_the_usage_line(args):
    done = run([SBX, *args])
    assert done.returncode == 2
    assert done.stderr == SBX_USAGE
    assert len(done.stderr) == 107
    assert done.stdout == b""


@pytest.mark.parametrize("argv0", ["/run/quor/quor-init", "quor-init", "x/y/quor-init", "quor-init/"])
def test_name_quor_init_selects_the_shim(argv0):
    # "missing arguments" proves the shim ran, whatever follows argument 0.
    done = run_named(argv0, ["4", "--"])
    assert done.returncode == 127
    assert done.stderr == b"quor-init: missing arguments\n" + INIT_USAGE


def run_named(argv0, args):
    return subprocess.run([argv0, *args], executable=str(SBX), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


def test_init_subcommand_is_the_shim():
    done = run([SBX, "init", "4", "--"])
    assert done.returncode == 127
    assert done.stderr == b"quor-init: missing arguments\n" + INIT_USAGE


def test_a_name_merely_containing_quor_init_is_not_the_shim():
    done = run_named("quor-init-old", [])
    assert done.returncode == 2
    assert done.stderr == SBX_USAGE


# (arguments after "run", expected standard-error line without the newline, why)
REFUSALS = [
    ([], "usage: missing `--` before the bwrap argv", "no arguments at all"),
    (["--status", "/s"], "usage: missing `--` before the bwrap argv", "ends right after a value"),
    (["--status"], 'usage: "--status" needs a value', "option without value"),
    (["foo"], 'usage: "foo" needs a value', "last-argument check comes before the name"),
    (["foo", "bar", "--"], 'usage: unknown option "foo"', "unknown launcher option"),
    ([b"\xfe", "x", "--"], 'usage: unknown option "\\xFE"', "not UTF-8, shown escaped"),
    (["--status", "rel", "--", *TAIL], 'usage: status path "rel" is not absolute', "relative status path"),
    (["--status", "", "--"], 'usage: status path "" is not absolute', "empty status path"),
    (["--status", "a\tb", "--"], 'usage: status path "a\\tb" is not absolute', "quoted form escapes tab"),
    (["--status", "/a", "--status", "/b", "--"], "usage: --status given twice", "status twice"),
    (["--", "--unshare-net", "--", *TAIL], "usage: --status is required", "no status"),
    (["--status", "/s", "--dir", "a=1:2=/x", "--sock", "a=3:4=/y", "--"], 'usage: root name "a" given twice',
     "dir and sock share one name space"),
    (["--status", "/s", "--dir", "init=1:2=/x", "--"],
     'usage: root name "init" is not [a-z][a-z0-9_]* or is reserved', "reserved name"),
    (["--status", "/s", "--dir", "stop=1:2=/x", "--"],
     'usage: root name "stop" is not [a-z][a-z0-9_]* or is reserved', "stop is reserved too"),
    (["--status", "/s", "--dir", "home=+1:2=/h", "--"],
     'usage: root spec "home=+1:2=/h" is not <name>=<dev>:<ino>=<path>', "sign on dev"),
    (["--status", "/s", "--dir", "home=1:=/h", "--"],
     'usage: root spec "home=1:=/h" is not <name>=<dev>:<ino>=<path>', "empty ino"),
    (["--status", "/s", "--dir", "home=12=/h", "--"],
     'usage: root spec "home=12=/h" is not <name>=<dev>:<ino>=<path>', "no colon"),
    (["--status", "/s", "--dir", "home", "--"],
     'usage: root spec "home" is not <name>=<dev>:<ino>=<path>', "no equals sign"),
    (["--status", "/s", "--dir", "home=1:2", "--"],
     'usage: root spec "home=1:2" is not <name>=<dev>:<ino>=<path>', "no path part"),
    (["--status", "/s", "--dir", "a=1:18446744073709551616=/x", "--"],
     'usage: root spec "a=1:18446744073709551616=/x" is not <name>=<dev>:<ino>=<path>', "ino above 64 bits"),
    (["--status", "/s", "--dir", "Home=1:2=/h", "--"],
     'usage: root name "Home" is not [a-z][a-z0-9_]* or is reserved', "upper case"),
    (["--status", "/s", "--dir", "=1:2=/h", "--"],
     'usage: root name "" is not [a-z][a-z0-9_]* or is reserved', "empty name"),
    (["--status", "/s", "--dir", "1a=1:2=/h", "--"],
     'usage: root name "1a" is not [a-z][a-z0-9_]* or is reserved', "digit first"),
    (["--status", "/s", "--dir", f"{NAME_33}=1:2=/h", "--"],
     f'usage: root name "{NAME_33}" is not [a-z][a-z0-9_]* or is reserved', "33 bytes"),
    (["--status", "/s", "--dir", "a=1:2=rel", "--"], 'usage: root path "rel" is not absolute', "relative root"),
    (["--status", "/s", "--dir", "a=1:2=", "--"], 'usage: root path "" is not absolute', "empty root path"),
    (["--status", "/s", "--dir", b"a=1:2=/x\xff", "--"], 'usage: root spec "a=1:2=/x\\xFF" is not UTF-8',
     "root spec not UTF-8"),
    (["--status", "/s", "--"], "tail: the bwrap argv has no `--`", "nothing after the first --"),
    (["--status", "/s", "--", "--unshare-net"], "tail: the bwrap argv has no `--`", "no second --"),
    (["--status", "/s", "--", "--bind", "/a", "/b", "--", *TAIL],
     'bwrapOption: "--bind" is not a bwrap option the helper accepts', "not in the table"),
    (["--status", "/s", "--", "--unshare-all", "--", *TAIL],
     'bwrapOption: "--unshare-all" is not a bwrap option the helper accepts', "prefix match is no match"),
    (["--status", "/s", "--", "--setenv", "A", "--", *TAIL],
     'bwrapOption: "/run/quor/quor-init" is not a bwrap option the helper accepts', "-- taken as an argument"),
    (["--status", "/s", "--", "--proc"], "usage: --proc needs 1 arguments", "list ends inside an option"),
    (["--status", "/s", "--", "--setenv", "A"], "usage: --setenv needs 2 arguments", "two-argument option"),
    (["--status", "/s", "--", "--bind-fd", "home", "/home/u", "--", *TAIL],
     'placeholder: "home" is in a descriptor position and is not an @name placeholder', "missing @"),
    (["--status", "/s", "--", "--json-status-fd", "3", "--", *TAIL],
     'placeholder: "3" is in a descriptor position and is not an @name placeholder', "raw number"),
    (["--status", "/s", "--", "--bind-fd", "@stop", "/x", "--", *TAIL],
     "placeholder: @stop names no root and no descriptor the helper creates", "stop is not for options"),
    (["--status", "/s", "--", "--bind-fd", "@", "/x", "--", *TAIL],
     "placeholder: @ names no root and no descriptor the helper creates", "empty name"),
    (["--status", "/s", "--", "--bind-fd", "@nope", "/x", "--", *TAIL],
     "placeholder: @nope names no root and no descriptor the helper creates", "unknown root"),
    # Own descriptors are bound to their meaning.
    (["--status", "/s", "--", "--bind-fd", "@init", "/x", "--", *TAIL],
     "placeholder: @init may only be the descriptor of --ro-bind-fd, not of --bind-fd", "writable binary"),
    (["--status", "/s", "--", "--ro-bind-data", "@init", "/x", "--", *TAIL],
     "placeholder: @init may only be the descriptor of --ro-bind-fd, not of --ro-bind-data", "init as data"),
    (["--status", "/s", "--", "--bind-fd", "@status", "/x", "--", *TAIL],
     "placeholder: @status may only be the descriptor of --json-status-fd, not of --bind-fd", "forged status"),
    (["--status", "/s", "--", "--ro-bind-fd", "@passwd", "/x", "--", *TAIL],
     "placeholder: @passwd may only be the descriptor of --ro-bind-data, not of --ro-bind-fd", "passwd"),
    (["--status", "/s", "--", "--json-status-fd", "@group", "--", *TAIL],
     "placeholder: @group may only be the descriptor of --ro-bind-data, not of --json-status-fd", "group"),
    (["--status", "/s", "--", "--unshare-net", "--"], f"tail: {NOT_TAIL}", "tail missing"),
    (["--status", "/s", "--", "--", "/run/quor/quor-init", "@stop", "--"], f"tail: {NOT_TAIL}", "three arguments"),
    (["--status", "/s", "--", "--", "/run/quor/quor-init", "@stop", "--", ""], f"tail: {NOT_TAIL}", "empty exe"),
    (["--status", "/s", "--", "--", "/run/quor/init", "@stop", "--", "/bin/sh"], f"tail: {NOT_TAIL}", "shim path"),
    (["--status", "/s", "--", "--", "/run/quor/quor-init", "4", "--", "/bin/sh"], f"tail: {NOT_TAIL}", "not @stop"),
    (["--status", "/s", "--", "--", "/run/quor/quor-init", "@stop", "-", "/bin/sh"], f"tail: {NOT_TAIL}", "no --"),
    (["--status", "/s", "--dir", "a=1:2=/x", "--", "--", *TAIL],
     'usage: root "a" is opened but the bwrap argv never names it', "unnamed root"),
    (["--status", "/s", "--dir", "a=1:2=/x", "--dir", "b=1:2=/y", "--", "--bind-fd", "@b", "/y", "--", *TAIL],
     'usage: root "a" is opened but the bwrap argv never names it', "first unnamed root in order"),
    (["--status", "/s", "--", "--ro-bind-data", "@passwd", "/etc/passwd", "--", *TAIL],
     'usage: @passwd needs a --dir named "home" (the user\'s home)', "passwd without home"),
]


@pytest.mark.parametrize("args,expected,why", REFUSALS, ids=[row[2] for row in REFUSALS])
def test_run_refusals(args, expected, why):
    assert refused(args) == f"quor-sbx run: {expected}\n".encode()


# Accepted command lines reach the launcher; a root or status path that does
# not exist then shows that parsing passed.
def test_accepted_root_specs_reach_the_launcher(tmp_path):
    missing = tmp_path / "missing"
    for name, identity, path in [("a", "1:2", f"{missing}"), ("home", "0012:7", f"{missing}/a=b"),
                                 (NAME_32, "18446744073709551615:0", f"{missing}")]:
        err = refused(["--status", f"{tmp_path}/s", "--dir", f"{name}={identity}={path}", "--",
                       "--bind-fd", f"@{name}", "/x", "--", *TAIL])
        assert err == f"quor-sbx run: rootIdentity: {name} ({path}): {os.strerror(2)} (os error 2)\n".encode()
        assert not (tmp_path / "s").exists()


def test_a_sock_root_named_home_satisfies_passwd(tmp_path):
    path = tmp_path / "nosock"
    err = refused(["--status", f"{tmp_path}/s", "--sock", f"home=1:2={path}", "--",
                   "--ro-bind-data", "@passwd", "/etc/passwd", "--bind-fd", "@home", "/h", "--", *TAIL])
    assert err == f"quor-sbx run: rootIdentity: home ({path}): {os.strerror(2)} (os error 2)\n".encode()


@pytest.mark.parametrize("bwrap_args", [
    ["--json-status-fd", "@status"],
    ["--ro-bind-fd", "@init", "/run/quor/quor-init", "--ro-bind-fd", "@init", "/again"],
    ["--ro-bind-data", "@group", "/etc/group"],
    ["--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup", "--unshare-net",
     "--disable-userns", "--die-with-parent", "--clearenv", "--cap-drop", "ALL", "--proc", "/proc", "--dev", "/dev",
     "--size", "1000", "--tmpfs", "/tmp", "--chdir", "/", "--remount-ro", "/", "--setenv", "A", "@x",
     "--ro-bind", "--", "/b", "--ro-bind-try", "/a", "/b", "--symlink", "a", "b"],
], ids=["status", "init-twice", "group", "every-plain-option"])
def test_accepted_bwrap_options_reach_the_launcher(tmp_path, bwrap_args):
    status = tmp_path / "no-dir" / "s"
    err = refused(["--status", str(status), "--", *bwrap_args, "--", *TAIL, "arg"])
    assert err == f"quor-sbx run: statusOpen: {status}: {os.strerror(2)} (os error 2)\n".encode()
