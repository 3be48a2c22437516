"""Speech-recognition answers through a route in front of a supervised
whisper server, a real child of the fake model server: the WebAssembly
"passthrough" connector (the fetch fixture, which calls the child) carries
the call, and the hub turns the engine's 200 error bodies into 422
bad_audio, or into 503 engine_failed with a restart of the child, at most
one a minute."""
import json
import pathlib
import shutil
import struct

import httpx
import pytest

from conftest import HubProcess, create_key, write_hub_config
from test_local_backends import backend, eventually, free_port
from test_plugins import fixtures  # noqa: F401 (the component fixtures)

POLICY = """
[principals."key:app"]
connectors = ["passthrough"]
"""
ENGINE = "Speech recognition (whisper) failed to process the request; "


def wav(data_bytes):
    """16-bit mono PCM at 16 kHz (32000 bytes a second) of `data_bytes`."""
    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", data_bytes)
    return b"RIFF" + struct.pack("<I", 4 + len(chunks) + data_bytes) + b"WAVE" + chunks + b"\0" * data_bytes


class SpeechHub:
    def __init__(self, directory: pathlib.Path, components: pathlib.Path):
        port = free_port()
        self.answer = directory / "answer.json"
        self.answer.write_text('{"text":"hello"}')
        (directory / "connectors").mkdir()
        (directory / "plugins").mkdir()
        shutil.copy(components / "fetch-connector.wasm", directory / "connectors" / "passthrough.wasm")
        extra = f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[connector_env]]
connector = "passthrough"
env = {{ UPSTREAM = "127.0.0.1:{port}", UPSTREAM_PATH = "/inference" }}

[[proxies]]
id = "whisper"
prefix = "/whisper"
upstream = "http://127.0.0.1:{port}"
backend = "whisper"
"""
        extra += backend("whisper", port, ["--body-file", self.answer])
        self.key = create_key(directory, "app")
        config = write_hub_config(directory, extra)
        (directory / "policy.toml").write_text(POLICY)
        self.proc = HubProcess(config, directory / "logs" / "hub.log")
        bound = self.proc.wait_for_log("ingress listener bound")
        self.client = httpx.Client(base_url="http://" + bound["fields"]["addr"], timeout=60,
                                   headers={"authorization": f"Bearer {self.key}"})

    def started(self):
        return [e["fields"]["pid"] for e in self.proc.events()
                if e["fields"]["message"] == "backend started" and e["fields"]["backend"] == "whisper"]

    def serves(self):
        """Waits until a transcription comes back from the child."""
        eventually(lambda: self.transcribe('{"text":"hello"}').status_code, lambda status: status == 200)

    def transcribe(self, answer, audio=b"RIFF audio"):
        self.answer.write_text(answer)
        return self.client.post("/whisper/v1/audio/transcriptions", content=audio,
                                headers={"content-type": "audio/wav"})


@pytest.fixture
def hub(tmp_path, fixtures):  # noqa: F811
    made = SpeechHub(tmp_path, fixtures)
    yield made
    if made.proc.proc.poll() is None:
        made.proc.kill()


def test_engine_error_bodies_and_self_heal(hub):
    hub.serves()
    ok = hub.transcribe('{"text":"hello"}')
    assert (ok.status_code, ok.text) == (200, '{"text":"hello"}')
    # An empty transcription of audio shorter than a second says why.
    cases = [(wav(16000), '{"text":""}', '{"reason":"too_short","text":""}'),
             (wav(64000), '{"text":""}', '{"text":""}'),
             (wav(16000), '{"text":"","reason":"silence"}', '{"text":"","reason":"silence"}')]
    for audio, answer, text in cases:
        r = hub.transcribe(answer, audio)
        assert (r.status_code, r.text) == (200, text), (len(audio), answer)

    bad = hub.transcribe('{"error":"Failed to read WAV file"}')
    assert (bad.status_code, bad.headers["content-type"]) == (422, "application/json")
    assert bad.text == ('{"backend":"whisper","error":"bad_audio","message":"Speech recognition (whisper) could not '
                        'read the audio that was sent.","upstream_error":"Failed to read WAV file"}\n')
    assert len(hub.started()) == 1  # the caller's fault restarts nothing

    failed = hub.transcribe('{"error":{"code":7}}')
    assert (failed.status_code, failed.headers["retry-after"]) == (503, "5")
    assert failed.text == ('{"backend":"whisper","error":"engine_failed","message":"' + ENGINE
                           + 'the hub is restarting it.","restart":"restarting","retry_after_s":5,'
                           + '"upstream_error":"{\\"code\\":7}"}\n')
    eventually(hub.started, lambda pids: len(pids) == 2)
    first, second = hub.started()
    assert first != second
    hub.serves()
    assert len(hub.started()) == 2

    # A second engine failure within the minute is answered without a
    # restart.
    again = hub.transcribe('{"error":"model crashed"}')
    assert again.status_code == 503
    assert json.loads(again.text)["restart"] == "rate_limited"
    assert json.loads(again.text)["message"] == (
        ENGINE + "it was already restarted within the last minute, so no restart was started now.")
    assert len(hub.started()) == 2
    hub.proc.stop_cleanly()
