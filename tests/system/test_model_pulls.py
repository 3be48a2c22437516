"""Language-model installs through the admin routes: POST /admin/models/jobs
and POST /admin/models/install with backend llm ask the local model server
(tests/system/fakes/local_models.py, named by the "ollama" backend's health
address) to pull the model, follow its progress lines into the job, record
a model the hub pulled into ollama-pulled-by-zelm.txt, and explain a pull
the registry cannot serve."""
import json

import pytest

from test_model_files import ModelHub
from test_model_installs import InstallHub
from test_observability import LocalModels, answer

DIGEST = "ABCDEF0123456789" * 4
LAYER_A = "sha256:" + "a" * 64
LAYER_B = "sha256:" + "b" * 64


def line(value):
    return json.dumps(value) + "\n"


@pytest.fixture
def local():
    server = LocalModels()
    yield server
    server.stop()


class PullHub(ModelHub):
    """The hub of the listing tests: its "ollama" backend names the fake's
    address and its program is missing, so nothing is started."""

    def __init__(self, directory, ollama_url):
        super().__init__(directory, ollama_url)
        self.client.headers["authorization"] = self.auth()["authorization"]

    job_until = InstallHub.job_until


@pytest.fixture
def hub(tmp_path, local):
    made = PullHub(tmp_path, local.url)
    yield made
    if made.proc.proc.poll() is None:
        made.proc.kill()


def test_pull_job_records_a_new_model(hub, local):
    lines = (line({"status": "pulling manifest"})
             + line({"status": "pulling", "digest": LAYER_A, "total": 100, "completed": 50})
             + line({"status": "pulling", "digest": LAYER_B, "completed": 10})
             + line({"status": "pulling", "digest": LAYER_B, "total": 900, "completed": 900})
             + line({"status": "pulling", "digest": LAYER_A, "total": 100, "completed": 100})
             + "not json\n"
             + line({"status": "success"}))
    # The lines arrive cut at arbitrary places, the last one without its
    # line feed.
    cuts = [0, 7, 60, 61, 200, 333, len(lines) - 1]
    chunks = [lines[a:b] for a, b in zip(cuts, cuts[1:])]
    local.configure(tags=answer({"models": [{"name": "llama3:latest", "digest": "1" * 64}]}),
                    pull={"chunks": chunks,
                          "tags_after": answer({"models": [
                              {"name": "llama3:latest", "digest": "1" * 64},
                              {"name": "qwen2.5:7b", "digest": "sha256:" + DIGEST}]})})

    started = hub.client.post("/admin/models/jobs", json={"backend": "llm", "model": "Qwen2.5:7B"})
    assert started.status_code == 202, started.text
    job = started.json()
    assert (job["backend"], job["model"], job["state"]) == ("llm", "Qwen2.5:7B", "queued")
    done = hub.job_until(job["id"], lambda j: j["state"] not in ("queued", "downloading"))
    assert done["state"] == "done", done
    assert (done["bytes_done"], done["bytes_total"], done["percent"], done["error"]) == (1000, 1000, 100.0, None)
    assert "error_kind" not in done and "retryable" not in done

    pulls = [q for q in local.requests() if q["path"] == "/api/pull"]
    assert [json.loads(q["body"]) for q in pulls] == [{"model": "Qwen2.5:7B", "stream": True}]
    assert (hub.models / "ollama-pulled-by-zelm.txt").read_text() == (
        "qwen2.5:7b\t" + DIGEST.lower() + "\tmanifests/registry.ollama.ai/library/qwen2.5/7b\n")

    # The same model again: it is in the store before the pull, so the
    # record stays as it is, even with a digest that changed.
    local.configure(tags=answer({"models": [{"name": "qwen2.5:7b", "digest": "2" * 64}]}),
                    pull={"chunks": [line({"status": "success"})]})
    again = hub.client.post("/admin/models/install", json={"backend": "llm", "model": "qwen2.5:7b"})
    assert (again.status_code, again.text) == (200, '{"name":"qwen2.5:7b","backend":"llm","installed":true}')
    assert (hub.models / "ollama-pulled-by-zelm.txt").read_text() == (
        "qwen2.5:7b\t" + DIGEST.lower() + "\tmanifests/registry.ollama.ai/library/qwen2.5/7b\n")

    listed = hub.client.get("/admin/models/jobs").json()["jobs"]
    assert [(j["model"], j["state"]) for j in listed] == [("qwen2.5:7b", "done"), ("Qwen2.5:7B", "done")]
    hub.stop()
    assert hub.audit() == [
        "admin.models.job.start backend=llm model=Qwen2.5:7B",
        "admin.models.install.attempt backend=llm model=qwen2.5:7b",
        "admin.models.install.success backend=llm model=qwen2.5:7b",
    ]


def test_pull_failures(hub, local):
    local.configure(tags=answer({"models": []}))
    not_found = ("qwen2.5:7b was not found: the ollama registry has no such model and tag, so retrying cannot fix "
                 "it. Check the name and the tag. (ollama: pull model manifest: file does not exist)")
    cases = [
        # (pull answer, install answer, error_kind)
        ({"chunks": [line({"status": "pulling manifest"}),
                     line({"error": "pull model manifest: file does not exist"})]},
         "install failed: " + not_found + "\n", "model_not_found"),
        ({"chunks": [line({"error": "disk full", "status": "success"})]},
         "install failed: ollama: disk full\n", None),
        ({"chunks": [line({"status": "pulling", "digest": LAYER_A, "total": 10, "completed": 5})]},
         "install failed: pull ended without success\n", None),
        ({"status": 500, "chunks": []}, "install failed: ollama pull failed: HTTP 500 Internal Server Error\n", None),
    ]
    for pull, text, kind in cases:
        local.configure(pull=pull)
        failed = hub.client.post("/admin/models", json={"backend": "llm", "model": "qwen2.5:7b"})
        assert (failed.status_code, failed.text) == (502, text), pull
        job = hub.client.get("/admin/models/jobs").json()["jobs"][0]
        assert job["state"] == "failed" and job["error"] == text[len("install failed: "):-1]
        assert job.get("error_kind") == kind
        assert job.get("retryable") == (False if kind else None)
    assert not (hub.models / "ollama-pulled-by-zelm.txt").exists()

    # The server gone: a new job fails at once, without waiting for it.
    local.stop()
    gone = hub.client.post("/admin/models", json={"backend": "llm", "model": "qwen2.5:7b"})
    assert gone.status_code == 502 and gone.text.startswith("install failed: ollama unreachable: "), gone.text
    hub.stop()
    assert hub.audit() == [message for _ in range(5) for message in (
        "admin.models.install.attempt backend=llm model=qwen2.5:7b",
        "admin.models.install.failure backend=llm model=qwen2.5:7b")]
