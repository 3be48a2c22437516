"""The audit routes over the real admin listener: one hub seals segments of
its chain and exports them, another hub accepts them and refuses them
tampered with or re-ranged; the segment lists of both listeners agree."""
import json
import os
import time

import pytest

import test_admin
from conftest import MINIMAL_HUB_CONFIG, write_hub_config
from test_admin import AdminHub

TEXT = "text/plain; charset=utf-8"
SEALING = MINIMAL_HUB_CONFIG.replace(
    'redb_path = "{dir}/data/audit.redb"\n',
    'redb_path = "{dir}/data/audit.redb"\nsigning_key_path = "{dir}/seal.key"\nsegment_max_records = 3\n')


def start(directory, monkeypatch, sealing):
    directory.mkdir(parents=True)
    if sealing:
        seed = directory / "seal.key"
        seed.write_bytes(os.urandom(32))
        seed.chmod(0o600)
    base = SEALING if sealing else MINIMAL_HUB_CONFIG
    monkeypatch.setattr(test_admin, "write_hub_config", lambda d, extra="": write_hub_config(d, extra, base=base))
    return AdminHub(directory)


def body_of(hub_id, segment, lines):
    # Each event is embedded as its exact exported text.
    return ('{"source_hub_id":' + json.dumps(hub_id) + ',"segment":' + json.dumps(segment) + ',"events":[' +
            ",".join(lines) + "]}")


@pytest.fixture
def hubs(tmp_path, monkeypatch):
    sender = start(tmp_path / "a", monkeypatch, sealing=True)
    receiver = start(tmp_path / "b", monkeypatch, sealing=False)
    yield sender, receiver
    sender.stop()
    receiver.stop()


def test_exported_segments_are_accepted_by_another_hub_and_refused_when_changed(hubs):
    sender, receiver = hubs
    # Refused requests append events; three of them close a segment.
    deadline = time.monotonic() + 60
    segments = []
    while not segments:
        assert time.monotonic() < deadline, "no segment was sealed"
        assert sender.admin.get("/admin/audit/segments").status_code == 401
        listed = sender.admin.get("/admin/audit/segments", headers=sender.auth("reader"))
        assert listed.status_code == 200 and listed.headers["content-type"] == "application/json; charset=utf-8"
        segments = listed.json()
    twin = sender.main.get("/admin/segments", headers=sender.auth("reader"))
    assert twin.status_code == 200 and twin.headers["content-type"] == "application/json"
    assert twin.json()[:len(segments)] == segments
    segment = segments[0]

    exported = sender.admin.get(f"/admin/audit?from_seq={segment['first_seq']}&to_seq={segment['last_seq']}",
                                headers=sender.auth("reader"))
    assert exported.status_code == 200
    assert exported.headers["content-type"] == "application/jsonl; charset=utf-8"
    assert exported.text.endswith("\n")
    lines = exported.text[:-1].split("\n")
    assert len(lines) == segment["last_seq"] - segment["first_seq"] + 1
    hub_id = json.loads(lines[0])["hub_id"]

    def ingest(body, who="writer"):
        headers = {"content-type": "application/json", **receiver.auth(who)}
        return receiver.admin.post("/admin/audit/ingest", content=body.encode(), headers=headers)

    good = body_of(hub_id, segment, lines)
    assert ingest(good, "reader").status_code == 403
    for _ in range(2):  # a byte-identical resend is accepted again
        answer = ingest(good)
        assert (answer.status_code, answer.text, answer.headers["content-type"]) == (202, "accepted\n", TEXT)
    # The hosts view counts what was ingested, per source hub.
    hosts = receiver.main.get("/admin/hosts", headers=receiver.auth("reader")).json()
    assert hosts["federated"] == [{"events": len(lines), "hub_id": hub_id, "segments": 1}]

    tampered = list(lines)
    tampered[-1] = tampered[-1].replace('"principal":"', '"principal":"x', 1)
    answer = ingest(body_of(hub_id, segment, tampered))
    assert answer.status_code == 400
    assert answer.text.startswith(f"segment.last_hash_hex={segment['last_hash_hex']} but computed ")

    reranged = dict(segment, last_seq=segment["last_seq"] + 1)
    answer = ingest(body_of(hub_id, reranged, lines))
    assert (answer.status_code, answer.text) == (
        400, "segment signature: seal signature: Ed25519 signature does not verify\n")

    answer = ingest(body_of("someone-else", segment, lines))
    assert answer.status_code == 400
    assert answer.text == f"event[0] hub_id={hub_id} but source_hub_id is someone-else\n"

    # Nothing of it entered the receiver's own chain or segment list.
    own = receiver.admin.get("/admin/audit/segments", headers=receiver.auth("reader"))
    assert own.text == "[]"
    chain = receiver.admin.get("/admin/audit", headers=receiver.auth("reader")).text
    assert "federated" not in chain and hub_id not in chain
