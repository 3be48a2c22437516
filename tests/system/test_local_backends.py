"""Supervised local model servers: the start-up's environment for the
"ollama" backend, the supervisor's children (a real program of their own,
the fake model server built with the tests), what they inherit and what
not, their restarts, and their end at the orderly stop."""
import json
import os
import pathlib
import signal
import time

import pytest

from conftest import free_port, write_hub_config

BUILD_DIR = pathlib.Path(os.environ.get("ZELM_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build" / "asan"))
FAKE_SERVER = BUILD_DIR / "test-bin" / "zelm-fake-model-server"


def eventually(read, holds, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if holds(value):
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"condition never held; last value {value!r}")
        time.sleep(0.02)  # polling interval, not synchronisation


def backend(id, port, args=(), extra=""):
    argv = ", ".join(json.dumps(str(a)) for a in ["--port", str(port), *args])
    return f"""
[[local_backends]]
id = "{id}"
exec = "{FAKE_SERVER}"
args = [{argv}]
health = "http://127.0.0.1:{port}/health"
{extra}"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone as far as anyone can tell.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ")[1][0] != "Z"


def test_child_gets_the_overlay_but_no_hub_secret_or_descriptor(hub_factory, tmp_path):
    assert FAKE_SERVER.is_file(), FAKE_SERVER
    port = free_port()
    env_file, fd_file, pid_file = tmp_path / "env", tmp_path / "fds", tmp_path / "pid"
    extra = backend("ollama", port,
                    ["--env-file", env_file, "--fd-file", fd_file, "--pid-file", pid_file, "--stdout", "to stdout\n"],
                    'env = { OWN_SETTING = "kept" }\n')
    extra += """
[[proxy_connectors]]
id = "with-token"
upstream_url = "http://127.0.0.1:9/v1/chat/completions"
upstream_headers = { authorization = "Bearer $UPSTREAM_TOKEN_FOR_TEST" }

[context_window]
keep_alive = "7m"
"""
    hub = hub_factory(write_hub_config(tmp_path, extra),
                      env={"ZELM_SOMETHING_SECRET": "s1", "AWS_SECRET_ACCESS_KEY": "s2",
                           "UPSTREAM_TOKEN_FOR_TEST": "s3", "INSTALLS_FEED_SECRET": "s4", "PLAIN_VARIABLE": "p"})
    hub.wait_for_log("zelm-hub starting")
    sizing = [e for e in hub.events()
              if e["fields"]["message"] == "sizing supervised ollama context window (zelm#121)"]
    assert len(sizing) == 1 and sizing[0]["fields"]["ram_total_bytes"] > 0
    length = str(sizing[0]["fields"]["context_length"])
    assert hub.wait_for_log("starting local backend supervisor")["level"] == "INFO"
    started = hub.wait_for_log("backend started")
    assert started["target"] == "zelm_hub::backend_supervisor"
    assert started["fields"]["backend"] == "ollama"
    merged = hub.wait_for_log("hub-computed env merged onto child")["fields"]["applied"]
    assert merged == (f'{{"GODEBUG":"http2client=0","OLLAMA_CONTEXT_LENGTH":"{length}",'
                      f'"OLLAMA_KEEP_ALIVE":"7m"}}')

    eventually(lambda: pid_file.exists() and env_file.exists() and fd_file.exists(), bool)
    env = dict(line.split("=", 1) for line in env_file.read_text().splitlines())
    assert env["OWN_SETTING"] == "kept"
    assert env["PLAIN_VARIABLE"] == "p"
    assert (env["GODEBUG"], env["OLLAMA_KEEP_ALIVE"], env["OLLAMA_CONTEXT_LENGTH"]) == ("http2client=0", "7m", length)
    for secret in ["ZELM_SOMETHING_SECRET", "AWS_SECRET_ACCESS_KEY", "UPSTREAM_TOKEN_FOR_TEST", "INSTALLS_FEED_SECRET"]:
        assert secret not in env
    assert fd_file.read_text() == "0\n1\n2\n"
    pid = int(pid_file.read_text())
    assert pid == started["fields"]["pid"]

    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
    assert not alive(pid)
    # The child's standard output went to the hub's standard error.
    assert hub.stdout == b""
    assert b"to stdout\n" in hub.stderr


def test_crashing_child_restarts_and_a_missing_program_waits(hub_factory, tmp_path):
    port = free_port()
    missing = tmp_path / "whisper-model.bin"
    extra = backend("kokoro", port, ["--exit-after-ms", "0", "--exit-code", "4"])
    extra += backend("whisper", free_port(), extra=f'needs = "{missing}"\n')
    hub = hub_factory(write_hub_config(tmp_path, extra))
    hub.wait_for_log("zelm-hub starting")
    gate = hub.wait_for_log("waiting for gate before start")
    assert gate["fields"] == {"message": "waiting for gate before start", "backend": "whisper", "path": str(missing)}
    exits = eventually(lambda: [e for e in hub.events() if e["fields"]["message"] == "backend exited — restarting"],
                       lambda found: len(found) >= 2)
    assert exits[0]["level"] == "WARN"
    assert exits[0]["fields"] == {"message": "backend exited — restarting", "backend": "kokoro",
                                  "status": "exit status: 4"}
    # The missing file arrives: the backend starts within a re-check.
    missing.write_text("weights")
    eventually(lambda: [e["fields"]["backend"] for e in hub.events() if e["fields"]["message"] == "backend started"],
               lambda started: "whisper" in started)
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0


def test_no_backend_no_supervisor(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    hub.wait_for_log("zelm-hub starting")
    assert "starting local backend supervisor" not in hub.messages()
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
