"""POST /v1/infer/{connector} over the real listener: every refusal of the
pipeline's stages as the client sees it, the cache-header refusal before
the pipeline, the run id echo, and the dispatch seam's answer."""
import json
import os
import shutil
import subprocess
import time

import pytest

from test_ingress import ANSI, BOUND, FIXTURES, curl

POLICY = """
[principals."key:alice"]
connectors = ["alpha"]
deny_patterns = ["top-secret"]

[principals."key:bob"]
connectors = ["alpha"]
"""

VAULT = """
[vault]
mode = "block"

[[vault.rules]]
id = "ssn"
pattern = '\\b\\d{3}-\\d{2}-\\d{4}\\b'
validator = "ssn"

[cache]
enabled = true

[[cache.models]]
connector = "alpha"
mode = "opt_in"
"""


def make_key(bin_dir, tmp_path, principal):
    (tmp_path / "data").mkdir(exist_ok=True)
    made = subprocess.run([str(bin_dir / "zelm-hub"), "keys", "--keystore", str(tmp_path / "data" / "keystore"),
                           "create", "--principal", principal], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return made.stdout.decode().strip()


class InferHub:
    def __init__(self, bin_dir, tmp_path):
        for d in ("data", "connectors", "plugins"):
            (tmp_path / d).mkdir(exist_ok=True)
        self.alice = make_key(bin_dir, tmp_path, "alice")
        self.bob = make_key(bin_dir, tmp_path, "bob")
        (tmp_path / "policy.toml").write_text(POLICY)
        text = (FIXTURES / "hub.toml.in").read_text().replace("@DIR@", str(tmp_path)).replace("@TLS@", "")
        # Each principal's bucket holds ten calls; nothing refills it during
        # a test (alice makes eight that pass authentication, refused ones
        # included: QoS comes before the grant and the content rules).
        text = text.replace("burst = 60\nrefill_per_sec = 1.0", "burst = 10\nrefill_per_sec = 0.0001")
        (tmp_path / "hub.toml").write_text(text + VAULT)
        self.log = tmp_path / "stdout.log"
        self.err = tmp_path / "stderr.log"
        self.proc = subprocess.Popen([str(bin_dir / "zelm-hub"), "--config", str(tmp_path / "hub.toml")],
                                     stdout=open(self.log, "w"), stderr=open(self.err, "w"))
        self.addr = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.addr is None and self.proc.poll() is None:
            m = BOUND.search(self.output())
            if m:
                self.addr = m.group(1)
            time.sleep(0.05)  # polling for readiness, not synchronisation

    def output(self):
        return ANSI.sub("", self.log.read_text(errors="replace") + self.err.read_text(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=60)


@pytest.fixture(scope="module")
def hub(bin_dir, tmp_path_factory):
    h = InferHub(bin_dir, tmp_path_factory.mktemp("infer"))
    assert h.addr, h.output()
    yield h
    h.stop()


@pytest.fixture(scope="module")
def bin_dir():
    import pathlib
    return pathlib.Path(os.environ["ZELM_BIN_DIR"])


def infer(hub, path, body=b"{}", *headers):
    args = ["-X", "POST", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", h]
    _, status, head, out = curl(*args, f"http://{hub.addr}{path}", data=body)
    return status, head, out


def bearer(key):
    return f"Authorization: Bearer {key}"


TEXT = "text/plain; charset=utf-8"


def test_refusals_as_the_client_sees_them(hub):
    cases = [
        # (path, body, headers, status, content type, body)
        ("/v1/infer/alpha", b"{}", [], 401, TEXT, b"unauthorized\n"),
        ("/v1/infer/alpha", b"{}", ["Authorization: Bearer wrong"], 401, TEXT, b"unauthorized\n"),
        ("/v1/infer/gamma", b"{}", [bearer(hub.alice)], 403, TEXT, b"forbidden\n"),
        ("/v1/infer/alpha", b'{"prompt":"a top-secret plan"}', [bearer(hub.alice)], 403, TEXT, b"forbidden\n"),
        ("/v1/infer/alpha", b'{"prompt":"ssn 123-45-6789"}', [f"x-api-key: {hub.alice}"], 422,
         "application/json", None),
    ]
    for path, body, headers, status, kind, text in cases:
        got_status, head, out = infer(hub, path, body, *headers)
        assert got_status == status, (path, body, out)
        assert head.get("content-type") == kind, (path, head)
        if text is not None:
            assert out == text
    _, _, out = infer(hub, "/v1/infer/alpha", b'{"prompt":"ssn 123-45-6789"}', bearer(hub.alice))
    doc = json.loads(out)
    assert doc["error"] == "vault_blocked" and doc["rules"] == ["ssn"] and doc["matches"] == 1
    assert "123-45-6789" not in doc["masked_body"]


def test_an_admitted_call_reaches_dispatch(hub):
    status, head, out = infer(hub, "/v1/infer/alpha/m1", b'{"messages":[]}', bearer(hub.alice), "x-run-id: ab c/d;e")
    assert status == 503, out
    assert head.get("content-type") == TEXT
    assert head.get("x-run-id") == "abcde"


def test_a_bad_cache_header_is_refused_before_the_pipeline(hub):
    status, head, out = infer(hub, "/v1/infer/alpha", b"{}", "x-zelm-cache: sometimes", "x-run-id: r1")
    assert status == 400 and head.get("content-type") == "application/json"
    assert json.loads(out) == {"allowed": ["use", "no-store", "refresh"], "error": "invalid_cache_header",
                               "header": "x-zelm-cache", "value": "sometimes"}
    assert head.get("x-run-id") == "r1"


def test_an_opt_in_rule_without_a_directive_bypasses(hub):
    status, head, _ = infer(hub, "/v1/infer/alpha", b'{"model":"m"}', bearer(hub.alice))
    assert status == 503
    assert head.get("x-zelm-cache-status") == "BYPASS"


def test_throttled_calls_get_retry_after(hub):
    statuses = []
    for _ in range(11):
        status, head, out = infer(hub, "/v1/infer/alpha", b"{}", bearer(hub.bob))
        statuses.append(status)
        if status == 429:
            assert out == b"rate limit\n" and int(head["retry-after"]) >= 1
    assert statuses == [503] * 10 + [429]
    # Past its budget, a call to a connector it is not granted is throttled
    # too, before the grant is looked at.
    status, _, out = infer(hub, "/v1/infer/gamma", b"{}", bearer(hub.bob))
    assert (status, out) == (429, b"rate limit\n")


def test_pipeline_log_lines_carry_the_infer_span(hub):
    cases = [
        # (x-run-id header or None, the run id the span shows)
        ("x-run-id: span-1", "span-1"),
        (None, "-"),
    ]
    for header, shown in cases:
        headers = [bearer(hub.alice)] + ([header] if header else [])
        status, _, _ = infer(hub, "/v1/infer/gamma", b"{}", *headers)
        assert status == 403
        wanted = f'WARN infer{{connector="gamma" run_id="{shown}"}}: zelm_hub::pipeline: policy deny: connector acl'
        deadline = time.monotonic() + 30
        while wanted not in hub.output() and time.monotonic() < deadline:
            time.sleep(0.05)  # the log line is written after the answer
        assert wanted in hub.output(), hub.output()[-2000:]
    # Lines outside a call carry no span.
    assert "infer{" not in "".join(line for line in hub.output().splitlines() if "listener up" in line)
