"""Secret providers at start-up: which providers the configuration and the
environment enable, their log lines, and the refusals that stop the hub with
the "secrets module" context."""
import base64
import json
import os
import subprocess
import urllib.request

import pytest

from conftest import HUB, write_hub_config

MASTER_VAR = "ZELM_SECRETS_MASTER_KEY"
# This file decides the variable itself in every test.
os.environ.pop(MASTER_VAR, None)

KEY = base64.b64encode(bytes(range(32))).decode()


def secrets_messages(hub):
    return [e["fields"]["message"] for e in hub.events() if e["target"] == "zelm_hub::secrets"]


def run(config, env):
    return subprocess.run([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60, env={**os.environ, **env})


def test_db_provider_disabled_without_the_key(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    hub.wait_for_log("zelm-hub starting")
    assert secrets_messages(hub) == ["secrets: db provider disabled (ZELM_SECRETS_MASTER_KEY unset)"]
    assert (tmp_path / "data" / "secrets.redb").is_file(), "opened even without a db provider"
    hub.signal()
    assert hub.finish() == 0


def test_db_provider_enabled_with_a_key_around_white_space(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path), env={MASTER_VAR: f"  {KEY}\n"})
    event = hub.wait_for_log("secrets: db provider enabled (envelope encryption over the KV store)")
    assert event["level"] == "INFO"
    hub.wait_for_log("zelm-hub starting")
    hub.signal()
    assert hub.finish() == 0


def test_disabled_db_provider_reads_no_key(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path, "\n[secrets.db]\nenabled = false\n"), env={MASTER_VAR: "junk"})
    hub.wait_for_log("zelm-hub starting")
    assert secrets_messages(hub) == []
    hub.signal()
    assert hub.finish() == 0


@pytest.mark.parametrize("value,cause", [
    (KEY.rstrip("="), "ZELM_SECRETS_MASTER_KEY is not valid base64"),
    ("not base64", "ZELM_SECRETS_MASTER_KEY is not valid base64"),
    (base64.b64encode(bytes(16)).decode(), "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 16"),
    (base64.b64encode(bytes(33)).decode(), "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 33"),
])
def test_bad_master_key_stops_start_up(tmp_path, value, cause):
    done = run(write_hub_config(tmp_path), {MASTER_VAR: value})
    assert done.returncode == 1
    assert done.stderr.decode() == f"Error: secrets module\n\nCaused by:\n    {cause}\n"
    last = json.loads((tmp_path / "logs" / "hub.log").read_text().splitlines()[-1])
    assert last["fields"]["message"] == "start-up failed"
    assert last["fields"]["stage"] == "secret providers"


def test_asm_provider_enabled_with_its_region_and_prefix(hub_factory, tmp_path):
    extra = '\n[secrets.aws]\nregion = "eu-central-1"\nprefix = "team/"\n'
    hub = hub_factory(write_hub_config(tmp_path, extra),
                      env={"AWS_ENDPOINT_URL_SECRETS_MANAGER": "http://127.0.0.1:1"})
    event = hub.wait_for_log("secrets: asm provider enabled")
    assert event["target"] == "zelm_hub::secrets"
    assert event["fields"]["region"] == "eu-central-1"
    assert event["fields"]["prefix"] == "team/"
    hub.wait_for_log("zelm-hub starting")
    assert secrets_messages(hub) == ["secrets: asm provider enabled",
                                     "secrets: db provider disabled (ZELM_SECRETS_MASTER_KEY unset)"]
    hub.signal()
    assert hub.finish() == 0


AZURE_VARS = ["AZURE_CLIENT_SECRET", "IDENTITY_ENDPOINT", "MSI_ENDPOINT", "AZURE_CLIENT_ID", "AZURE_TENANT_ID"]
for _var in AZURE_VARS:
    os.environ.pop(_var, None)


def test_akv_provider_enabled_with_the_selected_credential(hub_factory, tmp_path):
    extra = '\n[secrets.azure]\nvault_url = "https://myvault.vault.azure.net/"\n'
    hub = hub_factory(write_hub_config(tmp_path, extra), env={"MSI_ENDPOINT": "http://127.0.0.1:1/msi"})
    selected = hub.wait_for_log("secrets: akv credential selected")
    assert selected["target"] == "zelm_hub::secrets::akv"
    assert selected["fields"]["credential"] == "ManagedIdentity"
    enabled = hub.wait_for_log("secrets: akv provider enabled")
    assert enabled["fields"]["vault"] == "https://myvault.vault.azure.net/"
    hub.wait_for_log("zelm-hub starting")
    hub.signal()
    assert hub.finish() == 0


@pytest.mark.parametrize("extra,env,cause", [
    ('vault_url = "http://myvault.vault.azure.net/"\n', {},
     'vault_url must be https://<vault>.vault.azure.net/, got "http://myvault.vault.azure.net/"'),
    ('vault_url = "https:///"\n', {}, 'vault_url must be https://<vault>.vault.azure.net/, got "https:///"'),
    ('vault_url = "https://v/"\n', {"AZURE_CLIENT_SECRET": "", "IDENTITY_ENDPOINT": "http://127.0.0.1:1"},
     "AZURE_TENANT_ID is not set (client_secret)"),
    ('vault_url = "https://v/"\ncredential = "client_secret"\n', {}, "AZURE_TENANT_ID is not set (client_secret)"),
])
def test_bad_azure_settings_stop_start_up(tmp_path, extra, env, cause):
    done = run(write_hub_config(tmp_path, "\n[secrets.azure]\n" + extra), env)
    assert done.returncode == 1
    assert done.stderr.decode() == f"Error: secrets module\n\nCaused by:\n    {cause}\n"
    events = [json.loads(line) for line in (tmp_path / "logs" / "hub.log").read_text().splitlines()]
    # The credential is chosen (and logged) before vault_url is checked.
    if "vault_url" in cause:
        assert any(e["fields"].get("message") == "secrets: akv credential selected" for e in events)


# ---- credentials are asked for only when a request needs them ---------------

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes")


@pytest.fixture
def sts_fake():
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "sts_fake.py")], stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    assert line.startswith("PORT "), line
    yield f"http://127.0.0.1:{int(line.split()[1])}"
    proc.terminate()
    proc.wait(timeout=30)


def test_asm_with_web_identity_asks_the_token_service_nothing_at_start_up(hub_factory, tmp_path, sts_fake):
    token = tmp_path / "web-identity-token"
    token.write_text("web-identity-token")
    env = {"AWS_WEB_IDENTITY_TOKEN_FILE": str(token), "AWS_ROLE_ARN": "arn:aws:iam::1:role/hub",
           "AWS_ENDPOINT_URL_STS": sts_fake, "AWS_ENDPOINT_URL_SECRETS_MANAGER": "http://127.0.0.1:1",
           "AWS_EC2_METADATA_DISABLED": "true", "HOME": str(tmp_path)}
    hub = hub_factory(write_hub_config(tmp_path, '\n[secrets.aws]\nregion = "eu-west-1"\n'), env=env)
    hub.wait_for_log("secrets: asm provider enabled")
    hub.wait_for_log("zelm-hub starting")
    with urllib.request.urlopen(sts_fake + "/_fake/requests", timeout=30) as answer:
        assert json.load(answer) == []
    hub.signal()
    assert hub.finish() == 0


FAKE_AZ = """#!/bin/sh
printf '%s\\n' "$@" >> "$FAKE_AZ_LOG"
printf '{"accessToken":"t","expires_on":%s}\\n' "$(( $(date +%s) + 3600 ))"
"""


def test_the_developer_credential_is_chosen_without_running_the_tool(hub_factory, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "az").write_text(FAKE_AZ)
    (tools / "az").chmod(0o755)
    log = tmp_path / "az-calls"
    env = {"PATH": f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}", "FAKE_AZ_LOG": str(log)}
    extra = '\n[secrets.azure]\nvault_url = "https://myvault.vault.azure.net/"\ncredential = "auto"\n'
    hub = hub_factory(write_hub_config(tmp_path, extra), env=env)
    assert hub.wait_for_log("secrets: akv credential selected")["fields"]["credential"] == "Developer"
    hub.wait_for_log("zelm-hub starting")
    assert not log.exists(), "the tool runs when a token is first needed, not at start-up"
    hub.signal()
    assert hub.finish() == 0
