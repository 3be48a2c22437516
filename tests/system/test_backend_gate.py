"""Routes in front of supervised local model servers, against real children
(the fake model server built with the tests): the caller is admitted before
anything may wake a server, the gate answers for a server that is missing,
starting or crashing and starts an on-demand one, and the operator's restart
endpoint cycles a live child or says why it will not."""
import pathlib
import signal
import socket
import subprocess

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, HubProcess, create_key, write_hub_config
from test_local_backends import FAKE_SERVER, backend, eventually, free_port

POLICY = """
[principals."key:app"]
connectors = ["passthrough"]
[principals."key:other"]
connectors = ["something-else"]
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
[principals."key:reader"]
connectors = ["admin:read"]
"""
WITH_MODELS_DIR = MINIMAL_HUB_CONFIG.replace("[paths]\n", '[paths]\nmodels_dir = "{dir}/models"\n', 1)
JSON = "application/json"


def route(id, port, backend_id):
    return f"""
[[proxies]]
id = "{id}"
prefix = "/{id}"
upstream = "http://127.0.0.1:{port}"
backend = "{backend_id}"
stream_response = true
"""


class GatedHub:
    """A hub with four local backends behind a route each: kokoro (ready),
    whisper (its model file missing), lazy (on demand) and crashy (exits at
    once with status 4); and an unsupervised port answered by a server the
    test runs, for a backend whose program is missing."""

    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.ports = {name: free_port() for name in ("kokoro", "whisper", "lazy", "crashy", "outside")}
        self.model_file = directory / "models" / "whisper-model.bin"
        self.lazy_body = directory / "lazy-body"
        self.lazy_body.write_text('{"served":"lazy"}')
        extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n'
        extra += backend("kokoro", self.ports["kokoro"], ["--body", '{"served":"kokoro"}'])
        extra += backend("whisper", self.ports["whisper"], extra=f'needs = "{self.model_file}"\n')
        extra += backend("lazy", self.ports["lazy"], ["--body-file", self.lazy_body], extra="on_demand = true\n")
        extra += backend("crashy", self.ports["crashy"], ["--exit-after-ms", "0", "--exit-code", "4"])
        extra += f"""
[[local_backends]]
id = "outside"
exec = "{directory / 'not-installed-server'}"
health = "http://127.0.0.1:{self.ports['outside']}/health"
"""
        for name in ("kokoro", "whisper", "lazy", "crashy"):
            extra += route(name, self.ports[name], name)
        self.keys = {who: create_key(directory, who) for who in ("app", "other", "ops", "reader")}
        config = write_hub_config(directory, extra, base=WITH_MODELS_DIR)
        (directory / "policy.toml").write_text(POLICY)
        (directory / "models").mkdir(exist_ok=True)
        self.proc = HubProcess(config, directory / "logs" / "hub.log", env={"ZELM_AUDIT_STDOUT": "1"})
        bound = self.proc.wait_for_log("ingress listener bound")
        self.client = httpx.Client(base_url="http://" + bound["fields"]["addr"], timeout=60)

    def auth(self, who):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def started(self, name):
        """The process ids of `name`'s children, in start order."""
        return [e["fields"]["pid"] for e in self.proc.events()
                if e["fields"]["message"] == "backend started" and e["fields"]["backend"] == name]

    def audit(self):
        """The admin mutations on the audit copy (standard output), after
        the hub ended."""
        return self.proc.admin_mutations()

    def stop(self):
        self.proc.stop_cleanly()


@pytest.fixture
def hub(tmp_path):
    made = GatedHub(tmp_path)
    yield made
    if made.proc.proc.poll() is None:
        made.proc.kill()


def test_callers_are_admitted_before_the_gate_and_the_gate_answers(hub):
    # Banned or ungranted callers never wake the on-demand server; a
    # credential that does not authenticate is the pipeline's 401.
    r = hub.client.post("/lazy/v1/speech", content=b"{}", headers=hub.auth("other"))
    assert (r.status_code, r.text, r.headers["content-type"]) == (403, "forbidden\n", "text/plain; charset=utf-8")
    assert hub.client.post("/lazy/v1/speech", content=b"{}").status_code == 401
    assert hub.started("lazy") == []

    # The model file is missing.
    r = hub.client.post("/whisper/v1/audio/transcriptions", content=b"x", headers=hub.auth("app"))
    assert (r.status_code, r.headers["content-type"]) == (404, JSON)
    assert "retry-after" not in r.headers
    assert r.text == ('{"backend":"whisper","error":"not_installed","install":"install a model from the catalog: '
                      'POST /admin/models/install {\\"backend\\":\\"asr\\",\\"model\\":\\"whisper-medium\\"}",'
                      '"message":"Speech recognition (whisper) is not installed on this Zelm."}\n')
    missing = hub.proc.wait_for_log("proxy gate: backend not installed")["fields"]
    assert (missing["backend"], missing["missing"]) == ("whisper", str(hub.model_file))

    # A ready server is forwarded to.
    r = eventually(lambda: hub.client.post("/kokoro/v1/audio/speech", content=b"{}", headers=hub.auth("app")),
                   lambda r: r.status_code == 200)
    assert r.json() == {"served": "kokoro"}

    # The installed speech-synthesis server is listed as a model to callers
    # that may use the passthrough.
    models = hub.client.get("/v1/models", headers=hub.auth("app"))
    assert models.status_code == 200, models.text
    listed = models.json()
    listed = listed["data"] if isinstance(listed, dict) else listed
    assert [m for m in listed if m.get("id") == "kokoro"] == [{
        "aliases": [], "display_name": "Kokoro text-to-speech", "formats": ["pcm", "wav"], "healthy": True,
        "capabilities": {"input": "text", "modalities": ["text-to-speech"], "output": "audio",
                         "streaming_response": False},
        "id": "kokoro", "kind": "tts", "mode": "proxy", "model": "kokoro-82m-v1.0", "object": "model",
        "owned_by": "zelm-local", "provider": "zelm-local", "sample_rate": 24000, "state": "ready"}]
    others = hub.client.get("/v1/models", headers=hub.auth("other")).json()
    others = others["data"] if isinstance(others, dict) else others
    assert [m for m in others if m.get("id") == "kokoro"] == []

    # The on-demand server starts for the first admitted call; until it is
    # ready the gate answers "starting".
    def lazy_call():
        r = hub.client.post("/lazy/v1/speech", content=b"{}", headers=hub.auth("app"))
        if r.status_code != 200:
            assert (r.status_code, r.headers["retry-after"]) == (503, "2"), r.text
            assert r.text == ('{"backend":"lazy","error":"starting","message":"The lazy backend is starting; '
                              'retry in 2 seconds.","retry_after_s":2}\n')
        return r
    r = eventually(lazy_call, lambda r: r.status_code == 200)
    assert r.json() == {"served": "lazy"}
    assert len(hub.started("lazy")) == 1

    # A server that keeps exiting.
    def crashy_call():
        return hub.client.post("/crashy/x", content=b"{}", headers=hub.auth("app"))
    r = eventually(crashy_call, lambda r: r.status_code == 503 and r.json()["error"] == "backend_unavailable")
    body = r.json()
    assert r.headers["retry-after"] == "5"
    crashes = body["crashes"]
    assert crashes >= 1
    assert body == {"backend": "crashy", "crashes": crashes, "error": "backend_unavailable",
                    "last_exit": "exit status: 4", "retry_after_s": 5,
                    "message": f"The crashy backend has exited abnormally {crashes} "
                               f"{'time' if crashes == 1 else 'times'} since the hub started; "
                               "the hub restarts it with a backoff."}
    hub.stop()


def test_restart_cycles_a_live_child_and_refuses_what_it_cannot_restart(hub):
    assert hub.client.post("/admin/backends/kokoro/restart").status_code == 401
    r = hub.client.post("/admin/backends/kokoro/restart", headers=hub.auth("reader"))
    assert r.status_code == 403
    r = hub.client.post("/admin/backends/nobody/restart", headers=hub.auth("ops"))
    assert (r.status_code, r.text) == (404, "no such backend\n")

    before = eventually(lambda: hub.started("kokoro"), lambda pids: len(pids) == 1)[0]
    eventually(lambda: hub.client.post("/kokoro/v1", content=b"{}", headers=hub.auth("app")).status_code,
               lambda status: status == 200)
    r = hub.client.post("/admin/backends/kokoro/restart", headers=hub.auth("ops"))
    assert (r.status_code, r.headers["content-type"]) == (200, JSON), r.text
    after = eventually(lambda: hub.started("kokoro"), lambda pids: len(pids) == 2)
    assert after[1] != before
    assert r.text == f'{{"restarted":true,"healthy_after":true,"pid_before":{before},"pid_after":{after[1]}}}'

    # Parked on its missing model file.
    r = hub.client.post("/admin/backends/whisper/restart", headers=hub.auth("ops"))
    assert (r.status_code, r.headers["content-type"]) == (409, JSON)
    assert r.json() == {"restarted": False, "healthy_after": False, "refusal": "parked",
                        "reason": f"parked at {hub.model_file} \u2014 the start gate is unmet, so there is no child "
                                  "to restart; it starts on its own the moment that path exists"}

    # Something this hub did not start answers at the backend's address.
    outside = subprocess.Popen([str(FAKE_SERVER), "--port", str(hub.ports["outside"])])
    try:
        url = f"http://127.0.0.1:{hub.ports['outside']}/health"
        eventually(lambda: httpx.get(url).status_code if _listening(hub.ports["outside"]) else None,
                   lambda status: status == 200)
        r = hub.client.post("/admin/backends/outside/restart", headers=hub.auth("ops"))
        assert r.status_code == 409
        assert r.json() == {"restarted": False, "healthy_after": False, "refusal": "external",
                            "reason": f"external daemon answering {url} \u2014 zelm did not start this process and "
                                      "cannot restart it; stop it yourself, or reinstall so zelm owns it"}
    finally:
        outside.kill()
        outside.wait()
    hub.stop()
    audit = hub.audit()
    restarts = [m for m in audit if m.startswith("admin.backends.restart")]
    assert restarts == [
        "admin.backends.restart.attempt nobody", "admin.backends.restart.attempt kokoro",
        f"admin.backends.restart.success backend=kokoro pid_before=Some({before}) pid_after=Some({after[1]}) "
        "healthy_after=true",
        "admin.backends.restart.attempt whisper", "admin.backends.restart.refused backend=whisper ownership=Parked",
        "admin.backends.restart.attempt outside", "admin.backends.restart.refused backend=outside ownership=External"]


def test_restarting_an_on_demand_backend_brings_it_back_at_once(hub):
    r = eventually(lambda: hub.client.post("/lazy/v1/speech", content=b"{}", headers=hub.auth("app")),
                   lambda r: r.status_code == 200)
    [before] = hub.started("lazy")
    r = hub.client.post("/admin/backends/lazy/restart", headers=hub.auth("ops"))
    assert r.status_code == 200, r.text
    after = hub.started("lazy")
    assert len(after) == 2 and after[1] != before
    assert r.text == f'{{"restarted":true,"healthy_after":true,"pid_before":{before},"pid_after":{after[1]}}}'
    # It serves again without a new start.
    r = hub.client.post("/lazy/v1/speech", content=b"{}", headers=hub.auth("app"))
    assert (r.status_code, r.json()) == (200, {"served": "lazy"})
    assert len(hub.started("lazy")) == 2
    hub.stop()


def _listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_restart_without_a_models_directory(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    bound = hub.wait_for_log("ingress listener bound")
    r = httpx.post(f"http://{bound['fields']['addr']}/admin/backends/kokoro/restart")
    assert (r.status_code, r.text) == (501, "models_dir not configured\n")
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
