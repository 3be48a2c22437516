"""zelm-hub policy and plugin signing commands: key generation, detached
signatures, verification, their exact texts and exit statuses."""
import os
import stat
import subprocess

import pytest

from conftest import HUB

SEED_NOTE = "wrote signing seed to {} (mode 0600). Public key above — copy into [policy].signing_key_pubkey.\n"


def run(args, cwd=None):
    return subprocess.run([str(HUB), *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=cwd)


@pytest.fixture
def keypair(tmp_path):
    seed = tmp_path / "keys" / "nested" / "seed.key"
    done = run(["policy", "keygen", "--out", str(seed)])
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode() == SEED_NOTE.format(seed)
    pub = done.stdout.decode()
    assert len(pub) == 65 and pub.endswith("\n") and pub[:-1] == pub[:-1].lower()
    return seed, pub[:-1]


def test_keygen_writes_a_private_seed_in_new_directories(keypair):
    seed, _ = keypair
    assert seed.stat().st_size == 32
    assert stat.S_IMODE(seed.stat().st_mode) == 0o600


def test_keygen_refuses_an_existing_file(tmp_path):
    seed = tmp_path / "seed.key"
    seed.write_bytes(b"operator's old key")
    done = run(["policy", "keygen", "--out", str(seed)])
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr.decode() == f"Error: write {seed}\n\nCaused by:\n    File exists (os error 17)\n"
    assert seed.read_bytes() == b"operator's old key"


def test_keygen_does_not_follow_a_symbolic_link(tmp_path):
    target = tmp_path / "elsewhere"
    link = tmp_path / "seed.key"
    link.symlink_to(target)
    done = run(["policy", "keygen", "--out", str(link)])
    assert done.returncode == 1
    assert done.stderr.startswith(f"Error: write {link}\n".encode())
    assert not target.exists()


@pytest.mark.parametrize("kind,name,content", [
    ("policy", "policy.toml", b'[principals."key:a"]\nconnectors = ["chat"]\n'),
    ("plugin", "router.wasm", b"\x00asm\x01\x00\x00\x00"),
])
def test_sign_then_verify_with_either_command(tmp_path, keypair, kind, name, content):
    seed, pub = keypair
    bundle = tmp_path / name
    bundle.write_bytes(content)
    done = run([kind, "sign", "--bundle", str(bundle), "--key", str(seed)])
    assert done.returncode == 0
    assert done.stdout == b""
    assert done.stderr.decode() == f"wrote {bundle}.sig\n"
    assert len((tmp_path / (name + ".sig")).read_bytes()) == 64
    for key in (pub, pub.upper(), f"  {pub}\n"):
        verified = run([kind, "verify", "--bundle", str(bundle), "--pubkey", key])
        assert verified.returncode == 0
        assert verified.stderr == b"ok\n"
        assert verified.stdout == b""


def test_changed_byte_fails_policy_verify(tmp_path, keypair):
    seed, pub = keypair
    bundle = tmp_path / "policy.toml"
    bundle.write_bytes(b'[principals."key:a"]\n')
    assert run(["policy", "sign", "--bundle", str(bundle), "--key", str(seed)]).returncode == 0
    bundle.write_bytes(b'[principals."key:b"]\n')
    done = run(["policy", "verify", "--bundle", str(bundle), "--pubkey", pub])
    assert done.returncode == 1
    assert done.stderr.decode() == f"verify failed: signature verify failed for {bundle}\n"
    plugin = run(["plugin", "verify", "--bundle", str(bundle), "--pubkey", pub])
    assert plugin.returncode == 1
    assert plugin.stderr == b"verify failed: signature error\n"


def test_signature_of_65_bytes(tmp_path, keypair):
    seed, pub = keypair
    bundle = tmp_path / "policy.toml"
    bundle.write_bytes(b"")
    assert run(["policy", "sign", "--bundle", str(bundle), "--key", str(seed)]).returncode == 0
    sig = tmp_path / "policy.toml.sig"
    sig.write_bytes(sig.read_bytes() + b"\n")
    policy = run(["policy", "verify", "--bundle", str(bundle), "--pubkey", pub])
    assert policy.returncode == 1
    assert policy.stderr == b"verify failed: signature must be 64 bytes\n"
    plugin = run(["plugin", "verify", "--bundle", str(bundle), "--pubkey", pub])
    assert plugin.returncode == 1
    assert plugin.stderr == b"Error: signature must be 64 bytes\n"


def test_signed_bundle_that_is_not_a_policy(tmp_path, keypair):
    seed, pub = keypair
    bundle = tmp_path / "policy.toml"
    bundle.write_bytes(b"not = [valid")
    assert run(["policy", "sign", "--bundle", str(bundle), "--key", str(seed)]).returncode == 0
    done = run(["policy", "verify", "--bundle", str(bundle), "--pubkey", pub])
    assert done.returncode == 1
    assert done.stderr.startswith(f"verify failed: parse {bundle}: ".encode())


@pytest.mark.parametrize("kind", ["policy", "plugin"])
def test_key_errors(tmp_path, kind):
    bundle = tmp_path / "b"
    bundle.write_bytes(b"x")
    key = tmp_path / "k"
    key.write_bytes(b"k" * 33)
    done = run([kind, "sign", "--bundle", str(bundle), "--key", str(key)])
    assert done.returncode == 1
    assert done.stderr == b"Error: signing key must be 32 bytes\n"
    assert not (tmp_path / "b.sig").exists()
    short = run([kind, "verify", "--bundle", str(bundle), "--pubkey", "ab" * 31])
    assert short.returncode == 1
    assert short.stderr == b"Error: parse --pubkey\n\nCaused by:\n    pubkey must be 32 bytes (64 hex chars)\n"
    odd = run([kind, "verify", "--bundle", str(bundle), "--pubkey", "a" * 63])
    assert odd.stderr.startswith(b"Error: parse --pubkey\n\nCaused by:\n    0: decode pubkey hex\n")


def test_missing_files_name_the_path(tmp_path):
    missing = tmp_path / "nope"
    done = run(["plugin", "sign", "--bundle", str(missing), "--key", str(missing)])
    assert done.returncode == 1
    assert done.stderr.decode() == f"Error: read {missing}\n\nCaused by:\n    No such file or directory (os error 2)\n"
