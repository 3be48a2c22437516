"""Model installs as jobs: POST /admin/models/jobs, /admin/models/install and
/admin/models, the job list, lookup and cancel, against the loopback file
server (tests/system/fakes/model_files.py) named by a catalogue file; a
download cut by a stop of the hub resumes by Range after the restart; the
telemetry report lists the jobs."""
import json
import pathlib
import time

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, FakeServer, HubProcess, create_key, write_hub_config

FAKE = pathlib.Path(__file__).parent / "fakes" / "model_files.py"
POLICY = """
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
"""
WITH_MODELS_DIR = MINIMAL_HUB_CONFIG.replace("[paths]\n", '[paths]\nmodels_dir = "{dir}/models"\n', 1)
SIZE = 3 * 1024 * 1024 + 777
RUNTIME_MISSING = ('{"error":"runtime_missing","message":"whisper-server not installed; run `zelm-ctl asr-setup` '
                   '(dev) or use the app-bundled runtime (DMG)"}')
JOB_KEYS = ["id", "backend", "model", "state", "bytes_done", "bytes_total", "percent", "error", "started_ms",
            "updated_ms", "activate"]


def pattern(size, seed=0):
    block = bytes((i * 31 + seed) % 251 for i in range(251))
    return (block * (size // 251 + 1))[:size]


class Files(FakeServer):
    def __init__(self):
        super().__init__(FAKE)

    def configure(self, files):
        self.call("POST", "/_fake/config", files)

    def digest(self, path):
        return self.call("GET", "/_fake/digest" + path).decode()

    def ranges(self):
        return [r["range"] for r in json.loads(self.call("GET", "/_fake/requests"))]


@pytest.fixture
def files():
    server = Files()
    server.configure({"/medium.bin": {"size": SIZE}, "/onnx": {"size": 5000, "seed": 1},
                      "/voices": {"size": 7000, "seed": 2}})
    yield server
    server.stop()


class InstallHub:
    def __init__(self, directory: pathlib.Path, files: Files):
        self.dir = directory
        self.models = directory / "models"
        self.models.mkdir(parents=True, exist_ok=True)
        catalogue = directory / "catalogue.json"
        catalogue.write_text(json.dumps({
            "whisper-medium": {"url": files.url + "/medium.bin", "sha256": files.digest("/medium.bin"),
                               "size": SIZE},
            "kokoro-v1.0.onnx": {"url": files.url + "/onnx", "sha256": files.digest("/onnx"), "size": 5000},
            "voices-v1.0.bin": {"url": files.url + "/voices", "sha256": files.digest("/voices"), "size": 7000},
        }))
        self.key = create_key(directory, "ops")
        self.config = write_hub_config(directory, "", base=WITH_MODELS_DIR)
        (directory / "policy.toml").write_text(POLICY)
        self.env = {"ZELM_AUDIT_STDOUT": "1", "ZELM_MODEL_CATALOG_FILE": str(catalogue), "PATH": "/usr/bin:/bin"}
        self.start()

    def start(self):
        self.proc = HubProcess(self.config, self.dir / "logs" / "hub.log", env=self.env)
        bound = self.proc.wait_for_log("ingress listener bound")
        self.client = httpx.Client(base_url="http://" + bound["fields"]["addr"], timeout=60,
                                   headers={"authorization": f"Bearer {self.key}"})

    def stop(self):
        self.proc.stop_cleanly()

    def audit(self):
        return self.proc.admin_mutations()

    def job_until(self, job_id, done):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            job = self.client.get(f"/admin/models/jobs/{job_id}").json()
            if done(job):
                return job
            time.sleep(0.05)  # polling interval, not synchronisation
        pytest.fail(f"job {job_id} did not get there: {job}")


@pytest.fixture
def hub(tmp_path, files):
    made = InstallHub(tmp_path, files)
    yield made
    if made.proc.proc.poll() is None:
        made.proc.kill()


def test_async_install_cancel_and_listing(hub, files):
    files.configure({"/medium.bin": {"size": SIZE, "script": [{"stall_after": 1000}]}})
    body = {"backend": "asr", "model": "whisper-medium"}
    first = hub.client.post("/admin/models/jobs", json=body)
    assert first.status_code == 202, first.text
    assert first.headers["content-type"] == "application/json"
    job = first.json()
    assert list(job) == JOB_KEYS
    assert job["state"] == "queued" and job["activate"] is True and job["bytes_done"] == 0
    again = hub.client.post("/admin/models/jobs", json={**body, "activate": False})
    assert again.status_code == 200 and again.json()["id"] == job["id"]

    hub.job_until(job["id"], lambda j: j["state"] == "downloading")
    listed = hub.client.get("/admin/models/jobs").json()["jobs"]
    assert [j["id"] for j in listed] == [job["id"]]
    assert list(listed[0]) == sorted(listed[0])
    cancel = hub.client.delete(f"/admin/models/jobs/{job['id']}")
    assert cancel.status_code == 200 and cancel.json()["state"] in ("downloading", "cancelled")
    ended = hub.job_until(job["id"], lambda j: j["state"] == "cancelled")
    assert ended["error"] == "cancelled \u2014 partial download kept for resume"
    assert (hub.models / "ggml-medium.bin.part").exists()
    assert not (hub.models / "ggml-medium.bin").exists()
    assert json.loads((hub.models / ".jobs" / f"{job['id']}.json").read_text())["state"] == "cancelled"

    missing = hub.client.get("/admin/models/jobs/j1-0000")
    assert (missing.status_code, missing.text) == (404, "no such job\n")
    assert hub.client.delete("/admin/models/jobs/nope").text == "no such job\n"

    # The next install goes on from the part file.
    resumed = hub.client.post("/admin/models/jobs", json=body).json()
    assert resumed["id"] != job["id"]
    done = hub.job_until(resumed["id"], lambda j: j["state"] == "done")
    assert done["percent"] == 100.0 and done["bytes_done"] == SIZE
    assert files.ranges() == [None, "bytes=1000-"]
    assert (hub.models / "ggml-medium.bin").read_bytes() == pattern(SIZE)
    assert not (hub.models / "ggml-medium.bin.part").exists()
    assert (hub.models / "current.bin").readlink() == pathlib.Path("ggml-medium.bin")
    assert (hub.models / "active").read_text() == "ggml-medium.bin"

    hub.stop()
    assert hub.audit() == [
        "admin.models.job.start backend=asr model=whisper-medium",
        "admin.models.job.start backend=asr model=whisper-medium",
        f"admin.models.job.cancel {job['id']}",
        "admin.models.job.cancel nope",
        "admin.models.job.start backend=asr model=whisper-medium",
    ]


def test_synchronous_installs(hub, files):
    cases = [
        ({"backend": "tts", "model": "kokoro"}, 200, '{"name":"kokoro","backend":"tts","installed":true}'),
        ({"backend": "tts", "model": "other"}, 400, 'unknown tts model "other"; only "kokoro" exists\n'),
        ({"backend": "gpu", "model": "x"}, 400, 'unknown backend "gpu"; expected asr|llm|tts\n'),
        ({"backend": "asr", "model": "whisper-medium"}, 409, RUNTIME_MISSING),
    ]
    for body, status, text in cases:
        answer = hub.client.post("/admin/models", json=body)
        assert (answer.status_code, answer.text) == (status, text), body
    assert (hub.dir / "kokoro" / "kokoro-v1.0.onnx").read_bytes() == pattern(5000, 1)
    assert (hub.dir / "kokoro" / "voices-v1.0.bin").read_bytes() == pattern(7000, 2)
    # The same install again finds both files intact and fetches nothing.
    before = len(files.ranges())
    again = hub.client.post("/admin/models/install", json={"backend": "tts", "model": "kokoro", "activate": False})
    assert again.status_code == 200
    assert len(files.ranges()) == before
    bad = hub.client.post("/admin/models/install", content=b"{")
    assert bad.status_code == 400 and bad.text.startswith("invalid JSON: ") and bad.text.endswith("\n")
    hub.stop()
    assert hub.audit() == [
        "admin.models.install.attempt backend=tts model=kokoro",
        "admin.models.install.success backend=tts model=kokoro",
        "admin.models.install.attempt backend=tts model=other",
        "admin.models.install.failure backend=tts model=other",
        "admin.models.install.attempt backend=gpu model=x",
        "admin.models.install.failure backend=gpu model=x",
        "admin.models.install.attempt backend=asr model=whisper-medium",
        "admin.models.install.attempt backend=tts model=kokoro",
        "admin.models.install.success backend=tts model=kokoro",
    ]


def test_language_model_names_are_checked_before_a_job_starts(hub):
    # The rule of the delete route: 1 to 256 bytes, no control character.
    cases = [
        ("", '""'),
        ("a" * 257, '"' + "a" * 257 + '"'),
        ("a" * 5000, '"' + "a" * 5000 + '"'),
        ("a\0b", '"a\\0b"'),
        ("qwen\n2.5", '"qwen\\n2.5"'),
        ("\x1b[2J", '"\\u{1b}[2J"'),
        ("x\x7f", '"x\\u{7f}"'),
    ]
    for path in ("/admin/models/jobs", "/admin/models"):
        for model, quoted in cases:
            answer = hub.client.post(path, json={"backend": "llm", "model": model})
            assert (answer.status_code, answer.text) == (400, f"invalid llm model {quoted}\n"), (path, model[:20])
    assert hub.client.get("/admin/models/jobs").json()["jobs"] == []
    assert list((hub.models / ".jobs").glob("*.json")) == []
    hub.stop()


def test_a_download_resumes_after_a_restart(hub, files):
    files.configure({"/medium.bin": {"size": SIZE, "script": [{"stall_after": 1500000}]}})
    job = hub.client.post("/admin/models/jobs", json={"backend": "asr", "model": "whisper-medium"}).json()
    hub.job_until(job["id"], lambda j: j["state"] == "downloading" and j["bytes_done"] >= 1048576)
    telemetry = hub.client.get("/admin/telemetry").json()["jobs"]
    assert telemetry["queue_depth"] == 1 and telemetry["resume_count"] == 0
    assert [r["id"] for r in telemetry["rows"]] == [job["id"]]
    hub.stop()
    # What had arrived by the stop is in the part file: at least what the
    # job reported, at most what the server sent before it stalled (the
    # rest of that may still have been on its way).
    kept = (hub.models / "ggml-medium.bin.part").stat().st_size
    assert 1048576 <= kept <= 1500000, kept

    hub.start()
    done = hub.job_until(job["id"], lambda j: j["state"] == "done")
    assert done["bytes_done"] == SIZE and done["error"] is None
    assert files.ranges() == [None, f"bytes={kept}-"]
    assert (hub.models / "ggml-medium.bin").read_bytes() == pattern(SIZE)
    telemetry = hub.client.get("/admin/telemetry").json()["jobs"]
    assert telemetry["resume_count"] == 1 and telemetry["queue_depth"] == 0
    assert telemetry["rows"][0]["state"] == "done"
    hub.stop()


def test_without_a_models_directory(hub_factory, tmp_path):
    config = write_hub_config(tmp_path)
    proc = hub_factory(config)
    bound = proc.wait_for_log("ingress listener bound")
    base = "http://" + bound["fields"]["addr"]
    for method, path in [("POST", "/admin/models"), ("POST", "/admin/models/install"), ("POST", "/admin/models/jobs"),
                         ("GET", "/admin/models/jobs"), ("GET", "/admin/models/jobs/j1-0000"),
                         ("DELETE", "/admin/models/jobs/j1-0000")]:
        answer = httpx.request(method, base + path, content=b"{}")
        assert (answer.status_code, answer.text) == (501, "models_dir not configured\n"), path
