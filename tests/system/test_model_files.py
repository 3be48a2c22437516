"""The local models an operator sees and removes: GET /admin/models over a
models directory and the fake local model server's list, and DELETE
/admin/models/{backend}/{name} of speech-recognition files, the
speech-synthesis files and a language model, with their audit records."""
import json
import pathlib
import signal

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, HubProcess, create_key, write_hub_config
from test_observability import LocalModels, answer

POLICY = """
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
[principals."key:reader"]
connectors = ["admin:read"]
"""
WITH_MODELS_DIR = MINIMAL_HUB_CONFIG.replace("[paths]\n", '[paths]\nmodels_dir = "{dir}/models"\n', 1)
ACTIVE_REFUSAL = "install failed: model is active \u2014 activate another model first\n"


@pytest.fixture
def local():
    server = LocalModels()
    yield server
    server.stop()


class ModelHub:
    def __init__(self, directory: pathlib.Path, ollama_url: str):
        self.models = directory / "models"
        self.kokoro = directory / "kokoro"
        self.models.mkdir(parents=True)
        self.kokoro.mkdir()
        self.keys = {who: create_key(directory, who) for who in ("ops", "reader")}
        # The "ollama" backend names the fake's address; its program is
        # missing, so nothing is started.
        extra = f"""
[[local_backends]]
id = "ollama"
exec = "{directory / 'no-ollama'}"
health = "{ollama_url}/api/version"
"""
        config = write_hub_config(directory, extra, base=WITH_MODELS_DIR)
        (directory / "policy.toml").write_text(POLICY)
        self.proc = HubProcess(config, directory / "logs" / "hub.log", env={"ZELM_AUDIT_STDOUT": "1"})
        bound = self.proc.wait_for_log("ingress listener bound")
        self.client = httpx.Client(base_url="http://" + bound["fields"]["addr"], timeout=60)

    def auth(self, who="ops"):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def stop(self):
        self.proc.stop_cleanly()

    def audit(self):
        return self.proc.admin_mutations()


@pytest.fixture
def hub(tmp_path, local):
    made = ModelHub(tmp_path, local.url)
    yield made
    if made.proc.proc.poll() is None:
        made.proc.kill()


def names(listing):
    return [(m["name"], m["installed"], m["active"]) for m in listing["models"]]


def test_listing(hub, local):
    assert hub.client.get("/admin/models").status_code == 401
    (hub.models / "ggml-large-v3.bin").write_bytes(b"w")
    (hub.models / "active").write_text("ggml-large-v3.bin\n")
    (hub.kokoro / "kokoro-v1.0.onnx").write_bytes(b"12345")
    (hub.kokoro / "voices-v1.0.bin").write_bytes(b"67")
    local.configure(tags=answer({"models": [{"name": "qwen2.5:7b", "size": 5}, {"name": "llama3:latest", "size": 9}]}))

    r = hub.client.get("/admin/models", headers=hub.auth("reader"))
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    assert r.text.endswith("}\n")
    listing = r.json()
    assert listing["llm_runtime_present"] is True
    assert names(listing) == [("whisper-medium", False, False), ("whisper-large-v3", True, True),
                              ("qwen2.5:7b", True, False), ("qwen2.5:3b", False, False), ("bge-m3", False, False),
                              ("nomic-embed-text", False, False), ("llama3:latest", True, False),
                              ("kokoro", True, True)]
    assert listing["models"][-1]["size"] == 7
    assert listing["backends"] == [{"crashes": 0, "healthy": False, "id": "ollama", "on_demand": False, "pid": None,
                                    "restarts": 0, "running": False, "state": "gated",
                                    "waiting_for": str(hub.models.parent / "no-ollama")}]
    assert "/api/tags" in [q["path"] for q in local.requests() if q["method"] == "GET"]

    # The server down: only the files' rows.
    local.configure(tags=answer("oops", status=500))
    listing = hub.client.get("/admin/models", headers=hub.auth("reader")).json()
    assert listing["llm_runtime_present"] is False
    assert names(listing) == [("whisper-medium", False, False), ("whisper-large-v3", True, True), ("kokoro", True, True)]
    hub.stop()


def test_deletion(hub, local):
    (hub.models / "ggml-medium.bin").write_bytes(b"m")
    (hub.models / "ggml-large-v3.bin").write_bytes(b"l")
    (hub.models / "current.bin").symlink_to("ggml-medium.bin")
    (hub.models / "ollama-pulled-by-zelm.txt").write_text(
        "qwen2.5:7b\tabc\tmanifests/registry.ollama.ai/library/qwen2.5/7b\n")
    (hub.kokoro / "voices-v1.0.bin.part").write_bytes(b"p")

    def delete(path, who="ops"):
        return hub.client.delete("/admin/models/" + path, headers=hub.auth(who))

    assert delete("asr/whisper-medium", "reader").status_code == 403
    cases = [
        ("asr/whisper-small", 400, 'unknown asr model "whisper-small"; catalog: whisper-medium, whisper-large-v3\n'),
        ("asr/whisper-medium", 502, ACTIVE_REFUSAL),
        ("foo/bar", 400, 'unknown backend "foo"; expected asr|llm|tts\n'),
        ("tts/other", 400, 'unknown tts model "other"; only "kokoro" exists\n'),
        ("llm/" + "a" * 257, 400, 'invalid llm model "' + "a" * 257 + '"\n'),
        ("tts/kokoro", 204, ""),
        ("tts/kokoro", 404, "not installed\n"),
    ]
    for path, status, text in cases:
        r = delete(path)
        assert (r.status_code, r.text) == (status, text), path
    assert not (hub.kokoro / "voices-v1.0.bin.part").exists()

    (hub.models / "active").write_text("ggml-large-v3.bin")
    assert delete("asr/whisper-medium").status_code == 204
    assert not (hub.models / "ggml-medium.bin").exists()
    assert delete("asr/whisper-medium").status_code == 404
    # A file that will not go is the same gateway's failure.
    (hub.models / "ggml-medium.bin").mkdir()
    (hub.models / "ggml-medium.bin" / "inside").write_bytes(b"x")
    r = delete("asr/whisper-medium")
    assert (r.status_code, r.text) == (502, "install failed: remove: Directory not empty (os error 39)\n")
    assert (hub.models / "ggml-medium.bin" / "inside").exists()

    # Language models: the name goes to the server as given; the record is
    # matched by its normal form.
    local.configure(delete=answer(""))
    assert delete("llm/Qwen2.5:7B").status_code == 204
    assert (hub.models / "ollama-pulled-by-zelm.txt").read_text() == ""
    sent = [q for q in local.requests() if q["method"] == "DELETE"]
    assert [(q["path"], json.loads(q["body"])) for q in sent] == [("/api/delete", {"model": "Qwen2.5:7B"})]
    local.configure(delete=answer("", status=404))
    r = delete("llm/llama3")
    assert (r.status_code, r.text) == (502, "ollama delete failed: HTTP 404 Not Found\n")
    hub.stop()
    deletes = [m for m in hub.audit() if m.startswith("admin.models.delete")]
    expected = []
    for detail, outcome in [("asr model=whisper-small", "failure"), ("asr model=whisper-medium", "failure"),
                            ("foo model=bar", "failure"), ("tts model=other", "failure"),
                            ("llm model=" + "a" * 257, "failure"),
                            ("tts model=kokoro", "success"), ("tts model=kokoro", "failure"),
                            ("asr model=whisper-medium", "success"), ("asr model=whisper-medium", "failure"),
                            ("asr model=whisper-medium", "failure"),
                            ("llm model=Qwen2.5:7B", "success"), ("llm model=llama3", "failure")]:
        expected += [f"admin.models.delete.attempt backend={detail}", f"admin.models.delete.{outcome} backend={detail}"]
    assert deletes == expected


def test_without_a_models_directory(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    bound = hub.wait_for_log("ingress listener bound")
    base = f"http://{bound['fields']['addr']}"
    for method, path in [("GET", "/admin/models"), ("DELETE", "/admin/models/asr/whisper-medium")]:
        r = httpx.request(method, base + path)
        assert (r.status_code, r.text) == (501, "models_dir not configured\n"), path
    hub.signal(signal.SIGTERM)
    assert hub.finish() == 0
