"""The MCP SDK's own client against the hub's /mcp (connect, list, call
zelm_scan and a tool of an upstream built with the SDK's McpServer), and
its refusal without a valid key."""
import json
import os
import subprocess

import pytest

from model_clients import sdk_dir
from test_mcp import start_hub
from test_scan import make_key

POLICY = '\n[principals."key:agent"]\nconnectors = ["sdk"]\n'


@pytest.fixture
def sdk_upstream():
    directory = sdk_dir()
    proc = subprocess.Popen(["node", "mcp_upstream.mjs"], cwd=directory, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    assert line.startswith("PORT "), line
    yield f"http://127.0.0.1:{int(line.split()[1])}/mcp"
    proc.terminate()
    proc.wait(timeout=30)


@pytest.fixture
def sdk_hub(bin_dir, tmp_path, sdk_upstream, monkeypatch):
    key = make_key(bin_dir, tmp_path, "agent")
    h = start_hub(bin_dir, tmp_path, monkeypatch, POLICY, ["127.0.0.1"],
                  f'\n[[mcp_upstreams]]\nid = "sdk"\nurl = "{sdk_upstream}"\n')
    assert h.addr, h.output()
    h.key = key
    yield h
    h.stop()


def run_client(hub, key, tool=None):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({"SDK_BASE_URL": f"http://{hub.addr}/mcp", "SDK_API_KEY": key})
    if tool:
        env["SDK_UPSTREAM_TOOL"] = tool
    done = subprocess.run(["node", "mcp_call.mjs"], cwd=sdk_dir(), capture_output=True, timeout=120, env=env)
    lines = done.stdout.decode().strip().splitlines()
    assert lines, done.stderr.decode(errors="replace")
    return done.returncode, json.loads(lines[-1])


def test_the_sdk_client_connects_lists_and_calls(sdk_hub):
    code, out = run_client(sdk_hub, sdk_hub.key, "sdk.add")
    assert code == 0, out
    assert out["tools"] == ["zelm_scan", "sdk.add"]
    assert out["scan"]["isError"] is False
    assert json.loads(out["scan"]["content"][0]["text"])["verdict"] in ("clean", "matched")
    assert out["upstream"] == {"content": [{"type": "text", "text": "5"}], "isError": False}
    assert out["transportErrors"] == []


def test_the_sdk_client_is_refused_without_a_key(sdk_hub):
    code, out = run_client(sdk_hub, "wrong")
    assert code == 1
    assert out["ok"] is False
    assert "401" in out["error"] or out["code"] == 401, out
