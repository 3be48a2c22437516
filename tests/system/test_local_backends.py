"""Supervised local model servers: the start-up's environment for the
"ollama" backend, the supervisor's children (a real program of their own,
the fake model server built with the tests), what they inherit and what
not, their restarts, and their end at the orderly stop."""
import json
import os
import pathlib
import signal
import subprocess
import time

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, create_key, free_port, write_hub_config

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


# ---- the stale-port reaper and the children's process groups ----------------------------------------------------

OPS_POLICY = '[principals."key:ops"]\nconnectors = ["admin:read", "admin:write"]\n'
WITH_MODELS_DIR = MINIMAL_HUB_CONFIG.replace("[paths]\n", '[paths]\nmodels_dir = "{dir}/models"\n', 1)

SERVER_SCRIPT = """#!/usr/bin/python3
import socket, sys, threading
def serve(c):
    try:
        if c.recv(65536):
            c.sendall(b"HTTP/1.1 200 OK\\r\\ncontent-length: 2\\r\\nconnection: close\\r\\n\\r\\n{}")
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
"""

# A client of the port: it holds a connection open (and makes a new one when the server goes), sending nothing;
# the mark file counts its connections.
VICTIM_SCRIPT = """
import os, pathlib, socket, sys, time
port, mark = int(sys.argv[1]), pathlib.Path(sys.argv[2])
count = 0
while True:
    try:
        with socket.create_connection(("127.0.0.1", port)) as c:
            count += 1
            pathlib.Path(str(mark) + ".tmp").write_text(str(count))
            os.replace(str(mark) + ".tmp", mark)
            while c.recv(1):
                pass
    except OSError:
        pass
    time.sleep(0.05)
"""


def hub_with_ops(tmp_path, extra):
    key = create_key(tmp_path, "ops")
    config = write_hub_config(tmp_path, extra, base=WITH_MODELS_DIR)
    (tmp_path / "policy.toml").write_text(OPS_POLICY)
    (tmp_path / "models").mkdir(exist_ok=True)
    return config, {"authorization": f"Bearer {key}"}


def started_pids(hub, name):
    return [e["fields"]["pid"] for e in hub.events()
            if e["fields"]["message"] == "backend started" and e["fields"]["backend"] == name]


@pytest.mark.parametrize("as_script", [False, True], ids=["interpreter", "script"])
def test_reaper_kills_a_stale_listener_and_never_a_client(hub_factory, tmp_path, as_script):
    port = free_port()
    server, victim_script, mark = tmp_path / "server.py", tmp_path / "victim.py", tmp_path / "connected"
    server.write_text(SERVER_SCRIPT)
    server.chmod(0o755)
    victim_script.write_text(VICTIM_SCRIPT)
    stale_cmd = [str(server), str(port)] if as_script else ["/usr/bin/python3", str(server), str(port)]
    stale = subprocess.Popen(stale_cmd)
    victim = subprocess.Popen(["/usr/bin/python3", str(victim_script), str(port), str(mark)])
    try:
        eventually(lambda: mark.exists(), bool)
        exec_, args = (server, [port]) if as_script else ("/usr/bin/python3", [server, port])
        argv = ", ".join(json.dumps(str(a)) for a in args)
        config, ops = hub_with_ops(tmp_path, f"""
[[local_backends]]
id = "kokoro"
exec = "{exec_}"
args = [{argv}]
health = "http://127.0.0.1:{port}/health"
""")
        hub = hub_factory(config)
        bound = hub.wait_for_log("ingress listener bound")
        hub.wait_for_log("backend started")
        # The stale copy listening on the port is reaped; the client beside it is not.
        assert stale.wait(timeout=30) == -signal.SIGKILL
        reaped = [e["fields"] for e in hub.events()
                  if e["fields"]["message"] == "reaping stale backend holding its port before (re)spawn"]
        assert reaped == [{"message": "reaping stale backend holding its port before (re)spawn", "pid": stale.pid,
                           "port": port, "exec": str(exec_)}]
        assert victim.poll() is None
        # An admin restart and a crash restart: the client, connected to the hub's own child again, survives both.
        connections = lambda: int(mark.read_text())
        eventually(connections, lambda n: n >= 2)
        r = httpx.post(f"http://{bound['fields']['addr']}/admin/backends/kokoro/restart", headers=ops, timeout=60)
        assert r.status_code == 200, r.text
        eventually(connections, lambda n: n >= 3)
        os.kill(started_pids(hub, "kokoro")[-1], signal.SIGKILL)
        eventually(lambda: started_pids(hub, "kokoro"), lambda pids: len(pids) >= 3)
        assert victim.poll() is None
        hub.signal(signal.SIGTERM)
        assert hub.finish() == 0
        assert victim.poll() is None
        assert len(reaped) == 1
    finally:
        for p in (stale, victim):
            if p.poll() is None:
                p.kill()
            p.wait()


def test_a_forking_backend_leaves_no_worker_after_restart_and_stop(hub_factory, tmp_path):
    port = free_port()
    workers = tmp_path / "workers"
    config, ops = hub_with_ops(tmp_path, backend("kokoro", port, ["--worker-pid-file", workers]))
    hub = hub_factory(config)
    bound = hub.wait_for_log("ingress listener bound")
    read_workers = lambda: [int(n) for n in workers.read_text().split()] if workers.exists() else []
    first = eventually(read_workers, lambda pids: len(pids) == 1)[0]
    assert alive(first)
    r = httpx.post(f"http://{bound['fields']['addr']}/admin/backends/kokoro/restart", headers=ops, timeout=60)
    assert r.status_code == 200, r.text
    second = eventually(read_workers, lambda pids: len(pids) == 2)[1]
    eventually(lambda: alive(first), lambda up: not up)
    os.kill(started_pids(hub, "kokoro")[-1], signal.SIGKILL)  # a crash: its worker goes with it
    third = eventually(read_workers, lambda pids: len(pids) == 3)[2]
    eventually(lambda: alive(second), lambda up: not up)
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
    eventually(lambda: alive(third), lambda up: not up)


def test_child_inherits_no_variable_a_registry_row_reads(hub_factory, tmp_path):
    port = free_port()
    env_file, pid_file = tmp_path / "env", tmp_path / "pid"
    config, ops = hub_with_ops(tmp_path, '[egress]\nallow_hosts = ["127.0.0.1"]\n' +
                               backend("kokoro", port, ["--env-file", env_file, "--pid-file", pid_file]))
    environment = {"ROW_SECRET_FOR_TEST": "s1", "OPENAI_API_KEY": "operator's", "DATABASE_PASSWORD": "operator's too"}

    def child_env(after_pid):
        eventually(lambda: pid_file.exists() and int(pid_file.read_text()) != after_pid and env_file.exists(), bool)
        eventually(lambda: env_file.stat().st_mtime_ns >= pid_file.stat().st_mtime_ns, bool)
        return dict(line.split("=", 1) for line in env_file.read_text().splitlines()), int(pid_file.read_text())

    hub = hub_factory(config, env=environment)
    addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    env, pid = child_env(None)
    assert env["ROW_SECRET_FOR_TEST"] == "s1", "no row reads it yet"
    row = {"id": "b1", "kind": "openai", "base_url": "http://127.0.0.1:9",
           "auth": {"scheme": "bearer", "secret_ref": "env://ROW_SECRET_FOR_TEST"}}
    r = httpx.post(f"http://{addr}/admin/registry/backends", json=row, headers=ops, timeout=60)
    assert r.status_code == 201, r.text
    r = httpx.post(f"http://{addr}/admin/backends/kokoro/restart", headers=ops, timeout=60)
    assert r.status_code == 200, r.text
    env, pid = child_env(pid)
    assert "ROW_SECRET_FOR_TEST" not in env
    assert (env["OPENAI_API_KEY"], env["DATABASE_PASSWORD"]) == ("operator's", "operator's too")
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
    # After a restart of the hub the stored row withholds it from the first child.
    env_file.unlink()
    hub = hub_factory(config, env=environment)
    env, pid = child_env(pid)
    assert "ROW_SECRET_FOR_TEST" not in env and env["OPENAI_API_KEY"] == "operator's"
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
