"""The operator console in a real browser: headless Chromium (Debian's
package) driven by playwright-core, against a hub with an admin key. Every
tab opens by deep link, every read carries the bearer, outside strings
show as text, and a screenshot per tab is kept in the build directory
(console-shots/). The console's sign-out is driven from a sign-in through
the sign-in page."""
import json
import os
import shutil
import subprocess

from conftest import HubProcess, write_hub_config
from model_clients import _build_dir, sdk_dir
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
