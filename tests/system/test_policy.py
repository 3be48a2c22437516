"""Policy at start-up: files loaded and verified when keyed, refusals with
their error chains, and the warning about grants that name nothing."""
import os
import subprocess

import pytest

from conftest import HUB, write_hub_config


def run(args, env=None):
    return subprocess.run([str(HUB), *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          env={**os.environ, **(env or {})})


def keygen(tmp_path):
    seed = tmp_path / "seed.key"
    done = run(["policy", "keygen", "--out", str(seed)])
    assert done.returncode == 0
    return seed, done.stdout.decode().strip()


def sign(path, seed):
    assert run(["policy", "sign", "--bundle", str(path), "--key", str(seed)]).returncode == 0


def policy_section(**keys):
    return "".join(f'{k} = "{v}"\n' for k, v in keys.items())


def config_with(tmp_path, policy_text, extra_policy=""):
    config = write_hub_config(tmp_path)
    (tmp_path / "policy.toml").write_text(policy_text)
    text = config.read_text().replace('[policy]\n', '[policy]\n' + extra_policy)
    config.write_text(text)
    return config


def test_signed_files_load(hub_factory, tmp_path):
    seed, pub = keygen(tmp_path)
    local = tmp_path / "local.toml"
    config = config_with(tmp_path, '[principals."key:a"]\nconnectors = ["search"]\n',
                         policy_section(signing_key_pubkey=pub, local_file=str(local)))
    local.write_text('[principals."key:a"]\nconnectors = []\n')
    sign(tmp_path / "policy.toml", seed)
    sign(local, seed)
    hub = hub_factory(config)
    starting = hub.wait_for_log("zelm-hub starting")
    assert starting["fields"]["policy_signed"] is True
    assert starting["fields"]["policy_principals"] == 1
    hub.signal()
    assert hub.finish() == 0


def test_missing_signature_stops_the_start(tmp_path):
    _, pub = keygen(tmp_path)
    config = config_with(tmp_path, "", policy_section(signing_key_pubkey=pub))
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "Error: load policy\n\nCaused by:\n    0: load signed global policy\n"
        f"    1: read sig {tmp_path}/policy.toml.sig\n    2: No such file or directory (os error 2)\n")


def test_file_signed_with_another_key(tmp_path):
    seed, _ = keygen(tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    _, other_pub = keygen(other)
    config = config_with(tmp_path, "", policy_section(signing_key_pubkey=other_pub))
    sign(tmp_path / "policy.toml", seed)
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "Error: load policy\n\nCaused by:\n    0: load signed global policy\n"
        f"    1: signature verify failed for {tmp_path}/policy.toml\n")


@pytest.mark.parametrize("key,cause", [
    ("a" * 63, "    0: decode pubkey hex\n"),
    ("ab" * 31, "    pubkey must be 32 bytes (64 hex chars)\n"),
])
def test_bad_public_key(tmp_path, key, cause):
    config = config_with(tmp_path, "", policy_section(signing_key_pubkey=key))
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode().startswith("Error: parse policy.signing_key_pubkey\n\nCaused by:\n" + cause)


def test_remote_url_needs_a_key(tmp_path):
    config = config_with(tmp_path, "", policy_section(remote_url="http://127.0.0.1:9/bundle.toml"))
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr == b"Error: policy.remote_url requires signing_key_pubkey\n"


def test_deny_pattern_that_does_not_compile(tmp_path):
    config = config_with(tmp_path, '[principals."group:eng"]\ndeny_patterns = ["(open"]\n')
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode().startswith(
        "Error: load policy\n\nCaused by:\n    0: compile deny_patterns for principal group:eng\n    1: ")


def test_unsigned_local_file_that_is_not_utf8(tmp_path):
    local = tmp_path / "local.toml"
    local.write_bytes(b"\xff\xfe")
    config = config_with(tmp_path, "", policy_section(local_file=str(local)))
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode().startswith(
        f"Error: load policy\n\nCaused by:\n    0: load local policy\n    1: read {local}\n")


@pytest.mark.parametrize("env,deployment", [({}, "default"), ({"ZELM_DEPLOYMENT": "eu-west"}, "eu-west")])
def test_unknown_grants_are_warned_once(hub_factory, tmp_path, env, deployment):
    config = config_with(tmp_path, (
        '[principals."group:eng"]\nconnectors = ["Search", "search", "known", "chain"]\n'
        '[principals.b]\nconnectors = ["x", "stability-image"]\n'
        '[principals.a]\nconnectors = ["y"]\n'))
    # A fallback chain is called, and so granted, by its name.
    config.write_text(config.read_text() +
                      '\n[[proxy_connectors]]\nid = "known"\nupstream_url = "http://127.0.0.1:9"\n'
                      '\n[[fallback_chains]]\nname = "chain"\nconnectors = ["known"]\n')
    if not env:
        os.environ.pop("ZELM_DEPLOYMENT", None)  # unset: "default"
    hub = hub_factory(config, env=env)
    hub.wait_for_log("zelm-hub starting")
    warnings = [e for e in hub.events() if e["fields"]["message"].startswith("policy grants name connectors")]
    hub.signal()
    assert hub.finish() == 0
    assert len(warnings) == 1
    w = warnings[0]
    assert w["level"] == "WARN" and w["target"] == "zelm_hub"
    assert w["fields"]["message"] == (
        "policy grants name connectors with no manifest in this deployment (zelm#187). Union policy: "
        "cross-cloud grants are expected; a NAME NOT IN EITHER CLOUD'S INVENTORY IS A TYPO")
    assert w["fields"]["count"] == 4
    assert w["fields"]["grants"] == "a -> y, b -> stability-image, b -> x, group:eng -> Search"
    assert w["fields"]["deployment"] == deployment
