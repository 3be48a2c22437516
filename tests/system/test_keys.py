"""zelm-hub keys: create, list, revoke and ensure against the real program,
with the embedded keystore file and with PostgreSQL (when
ZELM_TEST_DATABASE_URL names a server). Exact texts on each stream and
exact exit statuses."""
import fcntl
import os
import re
import subprocess

import pytest

from conftest import BIN_DIR

HUB = BIN_DIR / "zelm-hub"
SECRET_LINE = re.compile(rb"[0-9a-f]{64}\n")
NO_MATCH = b"no matching key (already revoked or never existed)\n"
HELD = b"the store file is in use by another process (exclusive lock held)"


def hub(args, stdin=b""):
    return subprocess.run([str(HUB), *args], input=stdin, capture_output=True, timeout=120)


def keys_wired():
    if not HUB.exists():
        return False
    probe = hub(["keys", "--keystore", "/nonexistent/zelm-probe/keys.redb", "list"])
    return b"not available" not in probe.stderr


pytestmark = pytest.mark.skipif(not keys_wired(), reason="zelm-hub has no keys command in this build")


class Keys:
    def __init__(self, keystore, config=None):
        self.keystore = str(keystore)
        self.config = config

    def __call__(self, *action, stdin=b""):
        top = ["--config", str(self.config)] if self.config else []
        return hub([*top, "keys", "--keystore", self.keystore, *action], stdin=stdin)


def write_config(directory, auth_extra=""):
    path = directory / "hub.toml"
    path.write_text(f"""[server]
bind = "127.0.0.1:0"

[paths]
data_dir = "{directory}/data"
connectors_dir = "{directory}/connectors"
plugins_dir = "{directory}/plugins"
log_file = "{directory}/hub.log"

[auth]
keystore = "{directory}/data/keystore.redb"
{auth_extra}
[audit]
redb_path = "{directory}/audit.redb"

[policy]
global_file = "{directory}/policy.toml"
""")
    (directory / "policy.toml").write_text("")
    return path


@pytest.fixture
def keys(tmp_path):
    return Keys(tmp_path / "auth" / "keys.redb")


def test_create_list_revoke(keys):
    empty = keys("list")
    assert (empty.returncode, empty.stdout, empty.stderr) == (0, b"", b"0 key(s) across 0 principal(s):\n")

    made = keys("create", "--principal", "svc-a")
    assert made.returncode == 0, made.stderr
    assert SECRET_LINE.fullmatch(made.stdout)
    assert made.stderr == b"created key for principal=svc-a. The secret above is displayed ONCE; store it now.\n"

    listed = keys("list")
    assert (listed.stdout, listed.stderr) == (b"svc-a\n", b"1 key(s) across 1 principal(s):\n")

    revoked = keys("revoke", stdin=made.stdout)
    assert (revoked.returncode, revoked.stdout, revoked.stderr) == (0, b"", b"revoked\n")
    again = keys("revoke", stdin=made.stdout)
    assert (again.returncode, again.stderr) == (1, NO_MATCH)


def test_list_repeats_principals_in_order(keys):
    for principal, secret in (("b", b"s1"), ("a", b"s2"), ("a", b"s3")):
        assert keys("ensure", "--principal", principal, stdin=secret).returncode == 0
    listed = keys("list")
    assert (listed.stdout, listed.stderr) == (b"a\na\nb\n", b"3 key(s) across 2 principal(s):\n")


def test_ensure_is_idempotent(keys):
    first = keys("ensure", "--principal", "alice", stdin=b"  demo secret\n")
    assert (first.returncode, first.stderr) == (0, b"installed key for principal=alice\n")
    second = keys("ensure", "--principal", "alice", stdin=b"demo secret")
    assert (second.returncode, second.stderr) == (0, b"already present: key for principal=alice\n")


@pytest.mark.parametrize("action,message", [
    ("revoke", b"Error: stdin was empty; revoke requires a plaintext secret\n"),
    ("ensure", b"Error: stdin was empty; ensure requires a plaintext secret\n"),
])
def test_blank_input_is_refused(keys, action, message):
    args = [action] + (["--principal", "p"] if action == "ensure" else [])
    done = keys(*args, stdin=b" \n\t\n")
    assert (done.returncode, done.stderr) == (1, message)


@pytest.mark.parametrize("stdin,stderr", [
    (b"abc\n", b"Error: the secret is 3 bytes; at least 32 are required\n"),
    (b"k" * 40 + b"\r\n", b""),
    (b"k" * 40 + b"\n\n", b"Error: stdin must carry exactly one line (the secret)\n"),
    (b"k" * 20 + b" " + b"k" * 20, b"Error: the secret must be printable ASCII (0x21-0x7E): no whitespace, "
                                    b"control or non-ASCII characters\n"),
    (b"", b"Error: the secret is empty\n"),
], ids=["short", "crlf", "two-lines", "inner-space", "empty"])
def test_secret_stdin(keys, stdin, stderr):
    done = keys("create", "--principal", "svc", "--secret-stdin", stdin=stdin)
    assert done.stderr == stderr
    assert done.returncode == (0 if stderr == b"" else 1)
    assert done.stdout == b""


def test_secret_stdin_replace_keeps_one_key(keys):
    for secret in (b"a" * 40, b"b" * 40):
        assert keys("create", "--principal", "svc", "--secret-stdin", stdin=secret).returncode == 0
    done = keys("create", "--principal", "svc", "--secret-stdin", "--replace", stdin=b"c" * 40 + b"\n")
    assert done.returncode == 0, done.stderr
    assert keys("list").stderr == b"1 key(s) across 1 principal(s):\n"


RULE = b"Error: the principal must be non-empty, with no whitespace\n"
CHARSET = b"Error: the principal must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '@' and '-'\n"


@pytest.mark.parametrize("principal,report", [
    ("group:ops", b"Error: the principal must not start with the reserved prefix \"group:\""),
    ("oidc:alice", b"Error: the principal must not start with the reserved prefix \"oidc:\""),
    ("key:x", b"Error: the principal must not start with the reserved prefix \"key:\""),
    ("bad\x01name", RULE),
    ("", RULE),
    ("two words", RULE),
    ("tab\tinside", RULE),
    ("a/b", CHARSET),
    ("ops,id=deadbeef", CHARSET),
    ("bidi\u202eoverride", CHARSET),
    ("n" * 129, CHARSET),
])
def test_principal_rule_and_reserved_prefixes(keys, principal, report):
    for extra in ([], ["--ttl", "60"]):
        done = keys("create", "--principal", principal, *extra)
        assert done.returncode == 1
        assert done.stderr.startswith(report), done.stderr
    assert keys("list").stderr == b"0 key(s) across 0 principal(s):\n"


def test_ttl_range_is_checked_before_the_principal(keys):
    for ttl in ("0", "3601"):
        done = keys("create", "--principal", "two words", "--ttl", ttl)
        assert (done.returncode, done.stderr) == (1, b"Error: --ttl must be 1..=3600 seconds\n")


def test_short_lived_keys_while_the_keystore_is_held(keys, tmp_path):
    assert keys("list").returncode == 0  # creates the file
    with open(keys.keystore, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        blocked = keys("list")
        assert blocked.returncode == 1
        assert blocked.stderr.startswith(b"Error: open keystore\n\nCaused by:\n    0: open " + keys.keystore.encode())
        assert HELD in blocked.stderr

        zero = keys("create", "--principal", "svc", "--ttl", "0")
        assert (zero.returncode, zero.stderr) == (1, b"Error: --ttl must be 1..=3600 seconds\n")
        made = keys("create", "--principal", "svc", "--ttl", "60")
        assert made.returncode == 0, made.stderr
        assert SECRET_LINE.fullmatch(made.stdout)
        assert made.stderr == b"created a short-lived key for principal=svc (expires in 60s)\n"
        ephemeral = tmp_path / "auth" / "keys.redb.ephemeral"
        assert oct(ephemeral.stat().st_mode & 0o777) == "0o700"
        (record,) = list(ephemeral.iterdir())
        assert oct(record.stat().st_mode & 0o777) == "0o600"
        assert record.read_text().startswith("svc\n")

        revoked = keys("revoke", stdin=made.stdout)
        assert (revoked.returncode, revoked.stderr) == (0, b"revoked\n")
        assert list(ephemeral.iterdir()) == []


def test_config_without_database_url_uses_the_file(tmp_path, keys):
    keys.config = write_config(tmp_path)
    made = keys("create", "--principal", "svc")
    assert made.returncode == 0
    assert b"keystore backend" not in made.stderr
    assert os.path.exists(keys.keystore)


def test_unset_database_url_variable_is_refused(tmp_path, keys):
    keys.config = write_config(tmp_path, 'database_url = "$ZELM_KEYS_TEST_UNSET"\n')
    done = keys("list")
    assert done.returncode == 1
    assert done.stderr == (
        b"Error: [auth] database_url references $ZELM_KEYS_TEST_UNSET but that environment variable is unset; "
        b"refusing to fall back to the local redb keystore (would serve auth from a stale store and ignore "
        b"centrally-revoked keys). Set ZELM_KEYS_TEST_UNSET or remove [auth] database_url.\n")
    assert not os.path.exists(keys.keystore)


def test_postgres_mode(tmp_path, keys, database_url):
    keys.config = write_config(tmp_path, f'database_url = "{database_url}"\n')
    note = (f"keystore backend: Postgres (from {keys.config} [auth] database_url) \u2014 --keystore is ignored "
            f"in this mode\n").encode()

    made = keys("create", "--principal", "svc-a")
    assert made.returncode == 0, made.stderr
    assert SECRET_LINE.fullmatch(made.stdout)
    assert made.stderr == note + b"created key for principal=svc-a. The secret above is displayed ONCE; store it now.\n"
    assert not os.path.exists(keys.keystore)

    assert keys("ensure", "--principal", "b", stdin=b"x").stderr == note + b"installed key for principal=b\n"
    listed = keys("list")
    assert (listed.stdout, listed.stderr) == (b"b\nsvc-a\n", note + b"2 key(s) across 2 principal(s):\n")

    registered = keys("create", "--principal", "svc-a", "--secret-stdin", stdin=b"k" * 40 + b"\n")
    assert registered.returncode == 1
    assert registered.stderr == note + (b"Error: register key\n\nCaused by:\n"
                                        b"    --secret-stdin is supported on the local (redb) keystore only\n")

    short = keys("create", "--principal", "svc", "--ttl", "60")
    assert short.returncode == 1
    assert short.stdout == b""
    assert b"sets [auth] database_url" in short.stderr

    revoked = keys("revoke", stdin=made.stdout)
    assert (revoked.returncode, revoked.stderr) == (0, note + b"revoked\n")
    again = keys("revoke", stdin=made.stdout)
    assert (again.returncode, again.stderr) == (1, note + NO_MATCH)


@pytest.mark.parametrize("extra", [[], ["--ttl", "60"]], ids=["keystore", "short-lived"])
def test_closed_standard_output_revokes_the_new_key(keys, extra):
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody will ever read the secret
    try:
        done = subprocess.run([str(HUB), "keys", "--keystore", keys.keystore, "create", "--principal", "svc", *extra],
                              stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(write_end)
    assert done.returncode == 1, done.stderr
    assert done.stderr == (b"Error: write the new secret to standard output (the key was revoked again; "
                           b"nothing was created)\n")
    assert keys("list").stderr == b"0 key(s) across 0 principal(s):\n"
    short_lived = keys.keystore + ".ephemeral"
    assert not os.path.isdir(short_lived) or os.listdir(short_lived) == []
