"""The operator console in a real browser: headless Chromium (Debian's
package) driven by playwright-core, against a hub with an admin key. Every
tab opens by deep link, every read carries the bearer, outside strings
show as text, and a screenshot per tab is kept in the build directory
(console-shots/). The console's sign-out is driven from a sign-in through
the sign-in page. The changes each tab makes are checked through the API,
and the landing page's demo buttons are pressed with and without demo-key
files."""
import json
import os
import shutil
import subprocess

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, SOURCE_DIR, HubProcess, create_key, write_hub_config, zelm_namespace
from model_clients import REPLY, ModelUpstream, _build_dir, sdk_dir
from test_admin import make_key
from test_identity import LOCAL_ADMIN, initial_password
from test_ingress import Hub

POLICY = """\
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
"""
TABS = ["overview", "dashboard", "traces", "customers", "usage", "endpoints", "models", "grants", "secrets",
        "agents", "chat", "hosts", "installs", "alb", "metrics", "security", "config"]
MARKUP = '<img src=x onerror="window.__xss=1">'


def chromium():
    path = shutil.which("chromium")
    assert path, "the console test needs Debian's chromium (scripts/install-deps)"
    return path


def run_browser(script, **env):
    """Runs tests/sdk/`script` with `env` added; the JSON of its last line."""
    env = {**{k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}, **env,
           "CHROMIUM_PATH": chromium()}
    done = subprocess.run(["node", script], cwd=sdk_dir(), capture_output=True, timeout=600, env=env)
    # split, not splitlines: the JSON line holds a raw U+2028.
    lines = done.stdout.decode().strip().split("\n")
    assert done.returncode == 0 and lines, done.stderr.decode(errors="replace")[-3000:]
    return json.loads(lines[-1])


def test_console_tabs_in_headless_chromium(tmp_path):
    chromium()
    config = write_hub_config(tmp_path)
    (tmp_path / "policy.toml").write_text(POLICY)
    key = make_key(tmp_path / "data" / "keystore.redb", "ops")
    hub = HubProcess(config, tmp_path / "logs" / "hub.log")
    try:
        base = "http://" + hub.wait_for_log("ingress listener bound")["fields"]["addr"]
        shots = _build_dir() / "console-shots"
        shots.mkdir(parents=True, exist_ok=True)
        seen = run_browser("console_check.mjs", CONSOLE_BASE=base, CONSOLE_KEY=key, CONSOLE_SHOTS=str(shots))
    finally:
        hub.kill()
    assert seen["title"] == "Zelm Ops"
    assert seen["bounce"] == {"first": "/dashboard", "second": "/admin/console#tab-secrets"}
    assert seen["tabs"] == {name: name for name in TABS}, "each tab opens by its deep link"
    assert seen["reads"] > len(TABS) and seen["unauthorized"] == [], "every read carries the bearer"
    assert seen["xss"] is None
    assert MARKUP in seen["shown"]["hosts"] and any("<script>" in cell for cell in seen["shown"]["hosts"])
    assert "500 " + MARKUP + " failed" in seen["shown"]["alb"]
    assert seen["migrated"] == [True, None], "the older bearer key moved to zelm_admin_token"
    assert seen["back"] == "overview" and seen["unknown"] == "overview"
    for name in TABS:
        assert (shots / f"{name}.png").stat().st_size > 0


def test_console_signs_the_administrator_out(bin_dir, tmp_path):
    """Signed in through the sign-in page, the console's Sign out ends the
    session (its token is refused from then on), forgets it and returns to
    the sign-in page, where the password signs in again."""
    chromium()
    hub = Hub(bin_dir, tmp_path, extra=LOCAL_ADMIN)
    try:
        assert hub.addr, hub.output()
        seen = run_browser("console_signout.mjs", CONSOLE_BASE=f"http://{hub.addr}",
                           CONSOLE_PASSWORD=initial_password(hub))
    finally:
        hub.stop()
    assert seen == {"session": True, "before": 200, "logout": 200, "landed": "/admin/login", "stored": None,
                    "after": 401, "again": 200}


def api(base, key):
    return httpx.Client(base_url=base, headers={"authorization": f"Bearer {key}"}, timeout=30, trust_env=False)


def test_console_changes_in_headless_chromium(tmp_path):
    """Every tab opens without a page error and without a JSON dump; the
    overview shows subsystem tiles and charts; the example's admin agent
    answers in the chat tab and the command palette; a minted key's secret stays
    on the page after the reload its success starts; a tier, a backend and
    a connector change with their own versions, and a stale edit says so
    and offers a reload; a row the page never read is changed with the
    version read first, and one the registry lacks is refused on the page
    with no request. Each change is checked through the API."""
    chromium()
    upstream = ModelUpstream()
    # The example's admin agent, its brain pointed at the fake model.
    (tmp_path / "agents").mkdir()
    admin = (SOURCE_DIR / "examples" / "agents" / "admin.toml").read_text()
    (tmp_path / "agents" / "admin.toml").write_text(admin.replace('connector = "local-llama"', 'connector = "echo-up"'))
    config = write_hub_config(tmp_path, f"""
[[proxy_connectors]]
id = "echo-up"
upstream_url = "{upstream.url}/v1/chat/completions"
wire_format = "openai"
""", base=MINIMAL_HUB_CONFIG.replace("[paths]\n", '[paths]\nagents_dir = "{dir}/agents"\n', 1))
    (tmp_path / "policy.toml").write_text(POLICY.replace('"admin:write"]', '"admin:write", "echo-up"]'))
    key = make_key(tmp_path / "data" / "keystore.redb", "ops")
    hub = HubProcess(config, tmp_path / "logs" / "hub.log")
    try:
        base = "http://" + hub.wait_for_log("ingress listener bound")["fields"]["addr"]
        client = api(base, key)
        # Some traffic for the overview's tables and charts.
        for _ in range(3):
            done = client.post("/v1/infer/echo-up", json={"messages": [{"role": "user", "content": "hi"}], "max_tokens": 8})
            assert done.status_code == 200, done.text
        made = client.post("/admin/registry/backends", json={
            "id": "b1", "kind": "openai", "base_url": "http://127.0.0.1:9", "auth": {"scheme": "none"}})
        assert made.status_code == 201, made.text
        made = client.post("/admin/registry/connectors", json={
            "id": "c1", "backend_id": "b1", "model": "m1", "wire": "openai-chat", "stream": False})
        assert made.status_code == 201, made.text
        shots = _build_dir() / "console-shots"
        shots.mkdir(parents=True, exist_ok=True)
        seen = run_browser("console_changes.mjs", CONSOLE_BASE=base, CONSOLE_KEY=key,
                           CONSOLE_BACKEND_URL="http://127.0.0.1:10", CONSOLE_SHOTS=str(shots))
        status = client.get("/admin/status").json()
        version = client.get("/version").json()
        keys = client.get("/admin/keys").json()
        minted = httpx.get(base + "/admin/status", headers={"authorization": f"Bearer {seen['secret']}"},
                           trust_env=False)
        tiers = {t["name"]: t for t in client.get("/admin/registry/tiers").json()["tiers"]}
        backends = {b["id"]: b for b in client.get("/admin/registry/backends").json()["backends"]}
        connectors = {c["id"]: c for c in client.get("/admin/registry/connectors").json()["connectors"]}
    finally:
        hub.kill()
        upstream.stop()
    assert seen["errors"] == []
    assert "/favicon.ico" not in seen["requests"] + seen["failedLoads"], "the inline icon needs no request"
    overview = seen["tabs"]["overview"]
    assert overview["tiles"] >= 8 and overview["charts"] >= 2 and overview["raw"] >= 3
    assert ["overall", "tile " + status["overall"]] in overview["tileStates"]
    assert ["echo-up", "3"] in overview["rows"], "requests per connector in a table"
    assert "echo-up" in overview["chartLabels"], "and in a chart"
    assert ["vault", "tile " + status["subsystems"]["vault"]["status"]] in overview["tileStates"]
    for name in ("usage", "customers", "dashboard"):
        assert seen["tabs"][name]["charts"] >= 1, name
    for name, shown in seen["tabs"].items():
        assert shown["visiblePre"] == 0, (name, shown)
    assert f"build {version['git_sha'][:8]} " in seen["ident"]
    for where in ("chat", "palette"):
        text, failed = seen[where]
        assert text.startswith(REPLY + "\n(1 iterations, ") and failed == "", (where, seen[where])

    assert seen["mint"].startswith("done (")
    assert seen["secret"] and seen["secretAfterSwitch"] == seen["secret"] and seen["secretAfterDismiss"]
    assert seen["keysShown"], "the reload after the mint shows the new key's row"
    assert any(k.get("principal") == "newbie" for k in rows_of(keys))
    assert minted.status_code == 403, "the secret shown is a working key (of a principal without grants)"

    assert seen["tierPicked"] == ["gold", "c1"], "a click on a tier fills the form"
    assert [g.split(" ")[0] for g in seen["grants"]] == ["done", "done"], seen["grants"]
    assert tiers["gold"]["connectors"] == ["c1"] and tiers["gold"]["version"] == 2
    assert seen["backend"].startswith("done (")
    assert backends["b1"]["base_url"] == "http://127.0.0.1:10" and backends["b1"]["version"] == 2
    assert seen["racer"] == 200
    assert seen["stale"].startswith("stale: someone changed this first; reload before saving again")
    assert seen["connector"].startswith("done (")
    assert connectors["c1"]["model"] == "m2" and connectors["c1"]["version"] == 3

    assert seen["made"] == 201 and seen["unread"].startswith("done ("), seen["unread"]
    assert connectors["c2"]["model"] == "m3" and connectors["c2"]["version"] == 2
    assert ["PUT", "/admin/registry/connectors/c2", "1"] in seen["writes"], "the unread row's own version"
    refused = 'no connector "ghost" in the registry; nothing was sent'
    assert seen["ghost"] == refused and seen["ghostDisable"] == refused
    assert [w for w in seen["writes"] if w[1].endswith("/ghost")] == [], "no change goes out without a version"
    changes = [w for w in seen["writes"] if w[0] in ("PUT", "DELETE") and w[1].startswith("/admin/registry/")]
    assert changes and all(w[2] not in ("", None) for w in changes), seen["writes"]


def rows_of(answer):
    if isinstance(answer, list):
        return answer
    return next((v for v in answer.values() if isinstance(v, list)), [])


NO_BLOCK_KEY = "This hub has no block-mode demo key, so this call was not sent."
LANDING_POLICY = """\
[principals."key:app"]
connectors = ["echo-up", "passthrough"]
"""


@pytest.mark.parametrize("with_keys", [False, True], ids=["no-demo-keys", "demo-keys"])
def test_landing_page_demo_buttons_in_headless_chromium(tmp_path, with_keys):
    """Without demo-key files the buttons that need a key explain where the
    files go and send nothing; /healthz and /version run without a key
    either way. With the files each call carries its mode's key. The
    examples name this hub's own connector, proxy prefix and address."""
    chromium()
    if shutil.which("bwrap") is None:
        pytest.fail("the landing page test needs bubblewrap (scripts/install-deps)")
    zelm = tmp_path / "zelm"
    (zelm / "data").mkdir(parents=True)
    upstream = ModelUpstream()
    config = write_hub_config(tmp_path, f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[proxy_connectors]]
id = "echo-up"
upstream_url = "{upstream.url}/v1/chat/completions"

[[proxies]]
id = "up"
prefix = "/up"
upstream = "{upstream.url}"
""")
    (tmp_path / "policy.toml").write_text(LANDING_POLICY)
    key = create_key(tmp_path, "app")
    if with_keys:
        for name in ("demo-key.txt", "demo-key-mask.txt", "demo-key-off.txt"):
            (zelm / "data" / name).write_text(key + "\n")
    hub = HubProcess(config, tmp_path / "logs" / "hub.log", wrap=zelm_namespace(zelm))
    try:
        base = "http://" + hub.wait_for_log("ingress listener bound")["fields"]["addr"]
        seen = run_browser("landing_check.mjs", LANDING_BASE=base)
    finally:
        hub.kill()
        upstream.stop()
    assert seen["errors"] == []
    assert "/favicon.ico" not in [path for path, _ in seen["sent"]] + seen["failedLoads"]
    assert seen["connectors"] and set(seen["connectors"]) == {"echo-up"}
    assert seen["proxies"] and set(seen["proxies"]) == {"/up"}
    assert seen["origins"] == [base]
    assert seen["aliasExample"] == [False], "no alias is configured, so no alias example"
    for path in ("/healthz", "/version"):
        assert seen["explorer"][path].startswith("HTTP 200\n"), path
        assert [path, None] in seen["sent"], "a public read carries no credential"
    assert seen["status"]["Health"].startswith("HTTP 200 ") and seen["status"]["Version"].startswith("HTTP 200 ")
    keyed = ["/v1/models", "/v1/services", "/vault/status"]
    if not with_keys:
        assert seen["noKeysNote"]
        for path in keyed:
            assert seen["explorer"][path].startswith(NO_BLOCK_KEY) and "/zelm/data" in seen["explorer"][path], path
        for mode, (word, file) in {"key-block": ("block", "demo-key.txt"), "key-mask": ("mask", "demo-key-mask.txt"),
                                   "key-off": ("off", "demo-key-off.txt")}.items():
            assert seen["scans"][mode].startswith(f"This hub has no {word}-mode demo key") and file in seen["scans"][mode]
        assert seen["tryIt"].startswith(NO_BLOCK_KEY)
        assert seen["status"]["Vault"].startswith(NO_BLOCK_KEY) and seen["status"]["Status"].startswith(NO_BLOCK_KEY)
        assert all(auth is None for _, auth in seen["sent"]), "no placeholder ever goes out as a credential"
        assert not set(keyed + ["/v1/scan", "/v1/infer/echo-up"]) & {path for path, _ in seen["sent"]}
    else:
        assert not seen["noKeysNote"]
        for path in keyed:
            assert seen["explorer"][path].startswith("HTTP "), path
            assert [path, f"Bearer {key}"] in seen["sent"], path
        for mode in ("key-block", "key-mask", "key-off"):
            assert seen["scans"][mode].startswith("HTTP 200\n"), seen["scans"][mode]
        assert seen["tryIt"].startswith("HTTP 200\n") and REPLY in seen["tryIt"], seen["tryIt"]
        assert ["/v1/infer/echo-up", f"Bearer {key}"] in seen["sent"]
