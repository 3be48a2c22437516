"""quor-init, the PID-1 shim, run directly (no sandbox) with pipes.

The stop channel is a pipe placed on the descriptor the command line names;
the test keeps its write end and stops the command by writing a byte or by
closing it.
"""
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sandbox"))
from sandbox_support import CANARY, INIT_USAGE, SBX, finish, run, spawn  # noqa: E402

PYTHON = "/usr/bin/python3"


def shim(args, **kwargs):
    return spawn([str(SBX), "init", *args], **kwargs)


def start_with_stop_pipe(command, fd=4, **kwargs):
    """Starts `quor-sbx init FD -- command`; returns (process, stop write end)."""
    read_end, write_end = os.pipe()
    process = shim([str(fd), "--", *command], fds={fd: read_end}, **kwargs)
    os.close(read_end)
    return process, write_end


def wait_for_line(process, expected):
    line = process.stdout.readline()
    assert line == expected, line


# (arguments after "init", standard error, why)
ARGUMENT_ERRORS = [
    (["4", "--"], b"quor-init: missing arguments\n" + INIT_USAGE, "two arguments"),
    ([], b"quor-init: missing arguments\n" + INIT_USAGE, "none"),
    (["2", "--", "/bin/true"], b'quor-init: stop fd "2" is not a descriptor above 2\n' + INIT_USAGE, "below 3"),
    (["-4", "--", "/bin/true"], b'quor-init: stop fd "-4" is not a descriptor above 2\n' + INIT_USAGE, "negative"),
    (["4x", "--", "/bin/true"], b'quor-init: stop fd "4x" is not a descriptor above 2\n' + INIT_USAGE, "junk"),
    (["", "--", "/bin/true"], b'quor-init: stop fd "" is not a descriptor above 2\n' + INIT_USAGE, "empty"),
    (["+", "--", "/bin/true"], b'quor-init: stop fd "+" is not a descriptor above 2\n' + INIT_USAGE, "lone sign"),
    (["2147483648", "--", "/bin/true"],
     b'quor-init: stop fd "2147483648" is not a descriptor above 2\n' + INIT_USAGE, "above 32 bits"),
    ([b"\xff", "--", "/bin/true"], b'quor-init: stop fd "\\xFF" is not a descriptor above 2\n' + INIT_USAGE,
     "not UTF-8"),
    (["4", "x", "/bin/true"], b"quor-init: expected `--` after the stop fd\n" + INIT_USAGE, "no separator"),
]


@pytest.mark.parametrize("args,stderr,why", ARGUMENT_ERRORS, ids=[row[2] for row in ARGUMENT_ERRORS])
def test_argument_errors(args, stderr, why):
    done = run([SBX, "init", *args])
    assert (done.returncode, done.stdout, done.stderr) == (127, b"", stderr)


def test_regular_file_as_stop_channel(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"")
    fd = os.open(path, os.O_RDONLY)
    status, out, err = finish(shim(["4", "--", "/bin/true"], fds={4: fd}))
    os.close(fd)
    assert (status, out, err) == (127, b"", b"quor-init: stop channel fd 4 is not a pipe\n")


def test_nothing_on_the_stop_descriptor():
    status, out, err = finish(shim(["4", "--", "/bin/true"]))
    assert (status, out) == (127, b"")
    assert err == f"quor-init: stop channel fd 4: {os.strerror(9)} (os error 9)\n".encode()


def test_plus_sign_and_any_descriptor_number_are_accepted():
    process, stop = start_with_stop_pipe(["/bin/sh", "-c", "exit 0"], fd=9)
    assert finish(process)[0] == 0
    os.close(stop)
    read_end, write_end = os.pipe()
    process = shim(["+4", "--", "/bin/sh", "-c", "exit 6"], fds={4: read_end})
    os.close(read_end)
    assert finish(process) == (6, b"", b"")
    os.close(write_end)


def test_program_that_cannot_be_executed():
    process, stop = start_with_stop_pipe(["/nonexistent"])
    assert finish(process) == (127, b"", b"quor-init: exec failed\n")
    os.close(stop)


def test_program_path_is_not_searched_along_path(tmp_path):
    process, stop = start_with_stop_pipe(["true"], cwd=tmp_path)
    assert finish(process) == (127, b"", b"quor-init: exec failed\n")
    os.close(stop)


@pytest.mark.parametrize("script,status", [
    ("exit 3", 3),
    ("exit 0", 0),
    ("exit 255", 255),
    ("kill -SEGV $$", 139),
    ("kill -KILL $$", 137),
], ids=["exit-3", "exit-0", "exit-255", "segv", "kill"])
def test_exit_status_mirrors_the_command(script, status):
    process, stop = start_with_stop_pipe(["/bin/sh", "-c", script])
    assert finish(process) == (status, b"", b"")
    os.close(stop)


def test_command_ending_first_returns_at_once_with_the_stop_channel_unused():
    process, stop = start_with_stop_pipe(["/bin/sh", "-c", "exit 9"])
    assert finish(process)[0] == 9
    # The shim closed its read end without a byte being written.
    with pytest.raises(BrokenPipeError):
        os.write(stop, b"x")
    os.close(stop)


def test_command_gets_argv0_environment_and_null_stdin():
    env = {"QUOR_TEST": "value", "PATH": "/usr/bin:/bin"}
    script = 'printf "%s|%s|" "$QUOR_TEST" "$0"; tr "\\0" " " < /proc/$$/cmdline; readlink /proc/self/fd/0'
    process, stop = start_with_stop_pipe(["/bin/sh", "-c", script, "zero"], env=env)
    status, out, err = finish(process)
    os.close(stop)
    assert (status, err) == (0, b"")
    assert out == b"value|zero|/bin/sh -c " + script.encode() + b" zero /dev/null\n"


def test_command_inherits_no_descriptor_above_two():
    process, stop = start_with_stop_pipe([str(CANARY), "fds"], fd=7)
    status, out, err = finish(process)
    os.close(stop)
    assert status == 0, err
    lines = out.decode().splitlines()
    assert [line.split()[0] for line in lines] == ["0", "1", "2"]
    null = os.stat("/dev/null")
    assert lines[0] == f"0 {null.st_dev} {null.st_ino} 0"


def long_runner(on_term):
    """A command that announces itself once its SIGTERM disposition is set."""
    code = ("import signal, sys, time\n"
            f"signal.signal(signal.SIGTERM, {on_term})\n"
            "print('ready', flush=True)\n"
            "while True: time.sleep(1000)\n")
    return [PYTHON, "-c", code]


def test_stop_byte_sends_sigterm_and_the_command_exit_is_mirrored():
    process, stop = start_with_stop_pipe(long_runner("lambda *a: sys.exit(42)"))
    wait_for_line(process, b"ready\n")
    os.write(stop, b"x")
    assert finish(process) == (42, b"", b"")
    os.close(stop)


def test_sigterm_default_action_gives_143():
    process, stop = start_with_stop_pipe(long_runner("signal.SIG_DFL"))
    wait_for_line(process, b"ready\n")
    os.write(stop, b"x")
    assert finish(process) == (143, b"", b"")
    os.close(stop)


def test_closing_the_stop_channel_stops_like_a_byte():
    process, stop = start_with_stop_pipe(long_runner("signal.SIG_DFL"))
    wait_for_line(process, b"ready\n")
    os.close(stop)
    assert finish(process) == (143, b"", b"")


@pytest.mark.parametrize("on_term,output", [
    ("signal.SIG_IGN", b""),
    ("lambda *a: print('term', flush=True)", b"term\n"),
], ids=["ignored", "caught-and-survived"])
def test_command_surviving_sigterm_is_killed_after_the_grace_period(on_term, output):
    process, stop = start_with_stop_pipe(long_runner(on_term))
    wait_for_line(process, b"ready\n")
    os.write(stop, b"x")
    assert finish(process) == (137, output, b"")
    os.close(stop)
