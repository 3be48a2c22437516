"""zelm-hub command line: grammar, help, version, usage errors, exit statuses.

Each row gives the arguments, the exit status, and an exact text (or line)
expected on the stream where it belongs. Usage errors exit with 2, failed
commands with 1 and the error report, help and version with 0.
"""
import subprocess

import pytest

from conftest import HUB, write_hub_config

CONFIG_REQUIRED = b"Error: --config is required when no subcommand is given\n"


def run(args, stdin=b"", cwd=None):
    return subprocess.run([str(HUB), *args], input=stdin, capture_output=True, timeout=60, cwd=cwd)


def test_no_arguments_reports_missing_config():
    done = run([])
    assert done.returncode == 1
    assert done.stderr == CONFIG_REQUIRED
    assert done.stdout == b""


@pytest.mark.parametrize("args", [["--version"], ["-V"]])
def test_version(args):
    done = run(args)
    assert done.returncode == 0
    assert done.stdout == b"zelm-hub 0.50.7\n"
    assert done.stderr == b""


@pytest.mark.parametrize("args,first_usage", [
    (["--help"], b"Usage: zelm-hub [--config <PATH>] [COMMAND]\n"),
    (["help"], b"Usage: zelm-hub [--config <PATH>] [COMMAND]\n"),
    (["keys", "--help"], b"Usage: zelm-hub keys --keystore <PATH> <COMMAND>\n"),
    (["help", "policy", "keygen"], b"Usage: zelm-hub policy keygen --out <PATH>\n"),
    (["plugin", "verify", "-h"], b"Usage: zelm-hub plugin verify --bundle <BUNDLE> --pubkey <HEX>\n"),
], ids=["top", "help-command", "keys", "help-path", "plugin-verify"])
def test_help_goes_to_stdout_with_status_0(args, first_usage):
    done = run(args)
    assert done.returncode == 0
    assert first_usage in done.stdout
    assert done.stderr == b""


def test_top_level_help_texts():
    out = run(["--help"]).stdout.decode()
    assert "Path to the TOML configuration file (run-mode; omit when using a subcommand)" in out
    assert "Manage the API-key keystore (create / list / revoke)" in out
    assert "Manage policy-bundle signing (Ed25519)" in out
    assert "Manage plugin-bundle signing (Ed25519)" in out
    assert ("Print the deployment-shape registry (deploy/shapes.toml). Useful to discover supported install modes "
            "without leaving the binary") in out


@pytest.mark.parametrize("command", ["keys", "policy", "plugin"])
def test_command_alone_prints_its_help_with_status_2(command):
    done = run([command])
    assert done.returncode == 2
    assert done.stdout == b""
    assert f"Usage: zelm-hub {command} ".encode() in done.stderr
    assert b"Commands:\n" in done.stderr
    assert b"error:" not in done.stderr


USAGE_ERRORS = [
    (["keys", "--keystore", "k"], "error: 'zelm-hub keys' needs a command: create, list, revoke, ensure"),
    (["keys", "--keystore", "k", "create", "--keystore", "k", "--principal", "p"],
     "error: '--keystore' is not an option of 'zelm-hub keys create'"),
    (["keys", "list"], "error: the required option '--keystore <PATH>' is missing"),
    (["keys", "--keystore", "k", "create", "--principal", "p", "--secret-stdin", "--ttl", "60"],
     "error: '--secret-stdin' cannot be used together with '--ttl'"),
    (["keys", "--keystore", "k", "create", "--principal", "p", "--replace"],
     "error: '--replace' can only be used together with '--secret-stdin'"),
    (["keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "-5"],
     "error: invalid value '-5' for '--ttl <SECS>': expected decimal digits, optionally after '+', "
     "at most 18446744073709551615"),
    (["keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "18446744073709551616"],
     "error: invalid value '18446744073709551616' for '--ttl <SECS>'"),
    (["keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "1.5"],
     "error: invalid value '1.5' for '--ttl <SECS>'"),
    (["keys", "--keystore", "k", "create"], "error: the required option '--principal <PRINCIPAL>' is missing"),
    (["keys", "--keystore", "k", "create", "--principal"], "error: '--principal' needs a value <PRINCIPAL>"),
    (["keys", "--keystore", "k", "list", "--secret-stdin"],
     "error: '--secret-stdin' is not an option of 'zelm-hub keys list'"),
    (["list-shapes", "--config", "x"], "error: '--config' is not an option of 'zelm-hub list-shapes'"),
    (["--config"], "error: '--config' needs a value <PATH>"),
    (["--config", "a", "--config", "b"], "error: '--config' may be given only once"),
    (["serve"], "error: unexpected argument 'serve' for 'zelm-hub'"),
    (["-c", "hub.toml"], "error: unexpected argument '-c' for 'zelm-hub'"),
    (["keys", "-V"], "error: unexpected argument '-V' for 'zelm-hub keys'"),
    (["policy", "sign", "--bundle", "b"], "error: the required option '--key <PATH>' is missing"),
    (["policy", "verify", "--pubkey", "00"], "error: the required option '--bundle <BUNDLE>' is missing"),
    (["plugin", "keygen"], "error: unexpected argument 'keygen' for 'zelm-hub plugin'"),
    (["help", "nothing"], "error: 'zelm-hub' has no command 'nothing'"),
    (["list-shapes", "--replace"], "error: '--replace' is not an option of 'zelm-hub list-shapes'"),
    (["keys", "--keystore", "k", "create", "--principal", "p", "--replace=yes", "--secret-stdin"],
     "error: '--replace' takes no value"),
]


@pytest.mark.parametrize("args,first_line", USAGE_ERRORS, ids=[" ".join(a) for a, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_with_message_and_usage(args, first_line):
    done = run(args)
    assert done.returncode == 2
    assert done.stdout == b""
    lines = done.stderr.decode().split("\n")
    assert lines[0].startswith(first_line)
    assert lines[1] == ""
    assert lines[2].startswith("Usage: zelm-hub")


@pytest.mark.parametrize("ttl", ["0", "+0", "3601"])
def test_ttl_out_of_range_passes_the_parser_and_the_keys_command_refuses(ttl, tmp_path):
    # The range 1..=3600 belongs to the keys command: status 1, not 2.
    done = run(["keys", "--keystore", str(tmp_path / "k.redb"), "create", "--principal", "p", "--ttl", ttl])
    assert done.returncode == 1
    assert done.stderr.startswith(b"Error: ")
    assert done.stdout == b""


def test_keys_commands_reach_the_keystore(tmp_path):
    keystore = str(tmp_path / "k.redb")
    created = run(["keys", "--keystore", keystore, "create", "--principal", "alice"])
    assert created.returncode == 0, created.stderr
    secret = created.stdout.strip()
    assert len(secret) == 64
    listed = run(["keys", "--keystore", keystore, "list"])
    assert listed.returncode == 0
    assert listed.stdout == b"alice\n"


def test_list_shapes_prints_the_document_byte_for_byte(source_dir):
    done = run(["list-shapes"])
    assert done.returncode == 0
    assert done.stdout == (source_dir / "hub" / "process" / "shapes.toml").read_bytes()
    assert done.stderr == b""


def test_list_shapes_ignores_a_missing_config(source_dir, tmp_path):
    done = run(["--config", str(tmp_path / "missing.toml"), "list-shapes"])
    assert done.returncode == 0
    assert done.stdout == (source_dir / "hub" / "process" / "shapes.toml").read_bytes()


def test_list_shapes_to_a_closed_pipe_aborts():
    proc = subprocess.Popen([str(HUB), "list-shapes"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.close()
    assert proc.wait(timeout=60) != 0


def test_server_mode_with_unreadable_config_names_the_path(tmp_path):
    missing = tmp_path / "nope.toml"
    done = run(["--config", str(missing)])
    assert done.returncode == 1
    assert done.stdout == b""
    report = done.stderr.decode()
    assert report.startswith("Error: ")
    assert f"read {missing}: No such file or directory" in report


def test_server_mode_with_invalid_config_reports_parse_error(tmp_path):
    config = tmp_path / "hub.toml"
    config.write_text("[server]\nbind = 5\n")
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert f"parse {config}: ".encode() in done.stderr


def test_non_utf8_argument_is_a_usage_error():
    done = subprocess.run([bytes(HUB), b"\xff"], capture_output=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.startswith(b"error: unexpected argument '\xff' for 'zelm-hub'")
