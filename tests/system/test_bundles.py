"""Bot bundles over the real listener on the local-disk blob store: the
start-up selection and its refusals, upload, unchanged re-upload, the agent
list's bundle facts, download, sealed bundles, removal, and the refusals of
the routes and of the format."""
import hashlib
import io
import json
import os
import socket
import subprocess
import tarfile

import httpx

import pytest

from conftest import HUB, HubProcess, write_hub_config
from fakes.azure_blob_fake import AzureBlobFake
from fakes.s3_fake import S3Fake
from test_agents import POLICY, base_config, call, connectors, make_key, start_hub, upstream  # noqa: F401

UNAUTHORIZED = b"unauthorized\n"
FORBIDDEN = b'{"error":"forbidden","message":"principal not authorized for agents:write"}'


def bundle(files, top="mybot", compress=True):
    """A tar archive of {name: text} under the directory `top`."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz" if compress else "w") as tar:
        for name, text in files.items():
            data = text.encode() if isinstance(text, str) else text
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


def bot(**extra):
    return json.dumps({"version": 1, "kind": "quor-bot", "name": "Helper", **extra})


@pytest.fixture(scope="module")
def hub(tmp_path_factory, upstream):
    directory = tmp_path_factory.mktemp("bundles")
    (directory / "agents").mkdir()
    (directory / "agents" / "fixed.toml").write_text('display_name = "F"\n[llm]\nconnector = "brain"\n'
                                                     '[prompt]\nsystem = "s"\n')
    hub = start_hub(directory, upstream)
    hub.directory = directory
    yield hub
    hub.kill()


def test_start_up_opens_the_data_directory(hub):
    line = hub.wait_for_log("bundle blobs: local filesystem (single-node default)")
    assert line["target"] == "zelm_hub::blob"
    assert line["fields"]["root"] == str(hub.directory / "data")
    assert line["fields"]["prefix"] == ""


@pytest.mark.parametrize("env,report", [
    ({"ZELM_BLOB_BACKEND": "gcs"},
     "Error: select bundle blob backend\n\nCaused by:\n    unknown blob backend `gcs` (known: fs, s3, azure). "
     "Set ZELM_BLOB_BACKEND or `[blob] backend`."),
    ({"ZELM_BLOB_BACKEND": " S3 "},
     "Error: select bundle blob backend\n\nCaused by:\n    blob backend `s3` selected but no bucket/container given "
     "\u2014 set ZELM_BLOB_BUCKET (or `[blob] bucket`). Refusing to fall back to per-task local disk: that is issue "
     "#177, where a published bundle is readable from one task only and is lost on recycle."),
])
def test_start_up_refusals_stop_the_hub(tmp_path, env, report):
    config = write_hub_config(tmp_path, '[blob]\nbackend = "s3"\nbucket = "in-file"\n')
    done = subprocess.run([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120, env={**os.environ, **env})
    assert done.returncode == 1
    assert done.stderr.decode().strip() == report


def test_upload_list_download_and_remove(hub):
    writer = hub.keys["writer"]
    body = bundle({"bot.json": bot(exposeMcp=True), "instructions.md": "Be brief.", "corpus/faq.md": "facts",
                   "examples/a.jsonl": "{}"})
    status, ctype, got = call(hub, "PUT", "/v1/agents/helper/bundle", key=writer, body=body)
    assert (status, ctype) == (202, "application/json"), got
    answer = json.loads(got)
    digest = hashlib.sha256(body).hexdigest()
    assert list(answer) == ["id", "name", "schema_version", "size", "sha256", "file_count", "has_corpus", "sealed",
                            "manifest", "knowledge_base", "idempotent_noop"]
    assert answer["sha256"] == digest and answer["size"] == len(body) and answer["file_count"] == 4
    assert answer["knowledge_base"]["id"] == "helper-kb" and answer["knowledge_base"]["corpus_file_count"] == 1
    assert answer["manifest"]["description"] == "Imported from .bot.tar.gz (schema v1)"
    assert answer["manifest"]["source"] == "dynamic" and answer["idempotent_noop"] is False

    again = call(hub, "PUT", "/v1/agents/helper/bundle", key=writer, body=body)
    assert again[0] == 200 and json.loads(again[2])["idempotent_noop"] is True

    rows = {row["id"]: row for row in json.loads(call(hub, "GET", "/v1/agents", key=hub.keys["reader"])[2])}
    assert rows["helper"]["has_bundle"] is True
    assert (rows["helper"]["bundle_size"], rows["helper"]["bundle_sha256"], rows["helper"]["bundle_schema_version"],
            rows["helper"]["bundle_sealed"]) == (len(body), digest, 1, False)
    assert rows["fixed"]["has_bundle"] is False and "bundle_size" not in rows["fixed"]

    status, ctype, got = call(hub, "GET", "/v1/agents/helper/bundle", key=writer)
    assert (status, ctype, got) == (200, "application/gzip", body)
    download_has_its_length(hub, "helper", body)

    served = hub.directory / "data" / "bundles" / "helper"
    meta = json.loads((served / "meta.json").read_text())
    assert meta["uploaded_by"] == "key:writer"
    assert sorted(p.name for p in served.iterdir()) == sorted(["meta.json", meta["generation"]])
    stored = served / meta["generation"]
    assert (stored / "sha256").read_text() == digest
    assert (stored / "extracted" / "corpus" / "faq.md").read_text() == "facts"

    assert call(hub, "DELETE", "/v1/agents/helper/bundle", key=writer)[0::2] == (204, b"")
    assert call(hub, "DELETE", "/v1/agents/helper/bundle", key=writer)[0::2] == (404, b"not found\n")
    assert call(hub, "GET", "/v1/agents/helper/bundle", key=writer)[0::2] == (
        404, b'{"error":"not_found","message":"no bundle for agent"}')
    assert call(hub, "GET", "/v1/agents/helper", key=writer)[0] == 200, "the agent stays"


def test_sealed_bundle_is_never_served(hub):
    writer = hub.keys["writer"]
    body = bundle({"bot.json": bot(distribution="sealed"), "instructions.md": "x"})
    status, _, got = call(hub, "PUT", "/v1/agents/sealed-one/bundle", key=writer, body=body)
    assert status == 202 and json.loads(got)["sealed"] is True and json.loads(got)["knowledge_base"] is None
    sealed = ('{"error":"sealed","message":"bundle published with distribution: \\"sealed\\" \u2014 invoke-only, '
              'download disabled for all principals"}').encode()
    assert call(hub, "GET", "/v1/agents/sealed-one/bundle", key=writer)[0::2] == (403, sealed)
    assert call(hub, "GET", "/v1/agents/sealed-one/bundle", key=hub.keys["reader"])[0::2] == (403, FORBIDDEN)
    # The metadata names the served objects: without it no archive is served, and the same upload is stored anew.
    (hub.directory / "data" / "bundles" / "sealed-one" / "meta.json").unlink()
    body2 = bundle({"bot.json": bot(), "instructions.md": "y"})
    assert call(hub, "GET", "/v1/agents/sealed-one/bundle", key=writer)[0::2] == (
        404, b'{"error":"not_found","message":"no bundle for agent"}')
    assert call(hub, "PUT", "/v1/agents/sealed-one/bundle", key=writer, body=body)[0] == 202
    assert call(hub, "GET", "/v1/agents/sealed-one/bundle", key=writer)[0::2] == (403, sealed)
    assert call(hub, "PUT", "/v1/agents/sealed-one/bundle", key=writer, body=body2)[0] == 202


@pytest.mark.parametrize("path,key,body,status,text", [
    ("/v1/agents/x/bundle", None, b"x", 401, UNAUTHORIZED),
    ("/v1/agents/x/bundle", "reader", b"x", 403, FORBIDDEN),
    ("/v1/agents/a.b/bundle", "writer", b"x", 400,
     b'{"error":"bad_request","message":"agent id must be kebab-case ASCII alphanumeric + dash + underscore, '
     b'\xe2\x89\xa480 chars"}'),
    ("/v1/agents/fixed/bundle", "writer", b"x", 409,
     b'{"error":"conflict","message":"agent \'fixed\' is static (loaded from agents/*.toml) and cannot be modified '
     b'via the API"}'),
    ("/v1/agents/x/bundle", "writer", b"", 400, b'{"error":"bad_request","message":"body is empty"}'),
    ("/v1/agents/x/bundle", "writer", bundle({"bot.json": bot(), "instructions.md": "i"}, compress=False), 400,
     b'{"error":"validation_failed","message":"iter tar entry: not a gzip stream"}'),
    ("/v1/agents/x/bundle", "writer", bundle({"bot.json": bot(), "instructions.md": "i", "notes.txt": "n"}), 400,
     b'{"error":"validation_failed","message":"rejected path \'notes.txt\': not in allowlist"}'),
])
def test_upload_refusals(hub, path, key, body, status, text):
    got = call(hub, "PUT", path, key=hub.keys[key] if key else None, body=body)
    assert (got[0], got[1], got[2]) == (status, "text/plain; charset=utf-8", text)


def download_has_its_length(hub, agent, body):
    """GET and HEAD of a stored archive carry its size as Content-Length."""
    url = f"http://{hub.addr}/v1/agents/{agent}/bundle"
    auth = {"Authorization": f"Bearer {hub.keys['writer']}"}
    got = httpx.get(url, headers=auth, timeout=60)
    assert (got.status_code, got.headers.get("content-length"), got.content) == (200, str(len(body)), body)
    assert "transfer-encoding" not in got.headers and "x-zelm-bundle-size" not in got.headers
    assert got.headers["content-disposition"] == f'attachment; filename="{agent}.bot.tar.gz"'
    head = httpx.head(url, headers=auth, timeout=60)
    assert (head.status_code, head.headers.get("content-length"), head.content) == (200, str(len(body)), b"")


def head_only(hub, lines):
    """Sends a PUT head announcing a large body, and none of the body, and
    reads until the hub closes: any answer came from the head alone (a hub
    that waited for the body would time the socket out)."""
    host, port = hub.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as conn:
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        out = b""
        while chunk := conn.recv(65536):
            out += chunk
    return out


@pytest.mark.parametrize("path,key,length,status,text", [
    ("/v1/agents/x/bundle", None, 50_000_000, 401, UNAUTHORIZED),
    ("/v1/agents/x/bundle", "nope", 50_000_000, 401, UNAUTHORIZED),
    ("/v1/agents/x/bundle", "reader", 50_000_000, 403, FORBIDDEN),
    ("/v1/agents/a.b/bundle", "writer", 50_000_000, 400,
     b'{"error":"bad_request","message":"agent id must be kebab-case ASCII alphanumeric + dash + underscore, '
     b'\xe2\x89\xa480 chars"}'),
    ("/v1/agents/fixed/bundle", "writer", 50_000_000, 409,
     b'{"error":"conflict","message":"agent \'fixed\' is static (loaded from agents/*.toml) and cannot be modified '
     b'via the API"}'),
    # A declared length over the route's limit is refused first, credential or not.
    ("/v1/agents/x/bundle", None, 104_857_601, 413, None),
])
def test_upload_is_refused_from_its_head(hub, path, key, length, status, text):
    lines = [f"PUT {path} HTTP/1.1", "Host: hub", f"Content-Length: {length}", "Expect: 100-continue"]
    if key:
        lines.append(f"Authorization: Bearer {hub.keys.get(key, key)}")
    answer = head_only(hub, lines)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    assert b"Connection: close\r\n" in answer
    if text is not None:
        assert answer.endswith(b"\r\n\r\n" + text)


def test_delete_checks_the_id_before_the_store(hub):
    writer = hub.keys["writer"]
    assert call(hub, "PUT", "/v1/agents/a/bundle", key=writer,
                body=bundle({"bot.json": bot(), "instructions.md": "i"}))[0] == 202
    assert call(hub, "DELETE", "/v1/agents/a%2Fextracted/bundle", key=writer)[0] == 400
    assert list((hub.directory / "data" / "bundles" / "a").glob("g*/extracted/bot.json"))


# ---- the object-store backends, against fakes that verify every signature ----


@pytest.fixture(scope="module")
def s3():
    fake = S3Fake()
    yield fake
    fake.stop()


@pytest.fixture(scope="module")
def azure():
    fake = AzureBlobFake()
    yield fake
    fake.stop()


def start_with_env(directory, upstream, env):
    config = write_hub_config(directory, connectors(upstream), base=base_config())
    (directory / "policy.toml").write_text(POLICY)
    (directory / "data").mkdir(exist_ok=True)
    keys = {name: make_key(config, name, directory / "data" / "keystore.redb") for name in ("writer", "reader")}
    hub = HubProcess(config, directory / "logs" / "hub.log", env=env)
    hub.addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    hub.keys = keys
    return hub


def object_store_env(kind, fake):
    if kind == "s3":
        return {"ZELM_BLOB_BACKEND": "s3", "ZELM_BLOB_BUCKET": fake.bucket, "ZELM_BLOB_ENDPOINT": fake.endpoint,
                "ZELM_BLOB_ALLOW_HTTP": "1", "ZELM_BLOB_PREFIX": "/hub-a/", "AWS_ACCESS_KEY_ID": fake.access,
                "AWS_SECRET_ACCESS_KEY": fake.secret, "AWS_REGION": "eu-central-1"}
    env = {"ZELM_BLOB_BACKEND": "azblob", "ZELM_BLOB_BUCKET": fake.container, "ZELM_BLOB_ENDPOINT": fake.endpoint,
           "ZELM_BLOB_PREFIX": "hub-a", "ZELM_BLOB_ACCOUNT": fake.account}
    if kind == "azure":
        return {**env, "AZURE_STORAGE_KEY": fake.key}
    # No storage key: a managed identity's bearer token.
    return {**env, "IDENTITY_ENDPOINT": fake.identity_endpoint, "IDENTITY_HEADER": fake.identity_header}


STARTED_LINES = {
    "s3": ("bundle blobs: S3-compatible object store (shared across tasks)",
           lambda fake: {"bucket": fake.bucket, "endpoint": fake.endpoint, "prefix": "hub-a"}),
    "azure": ("bundle blobs: Azure Blob Storage (shared across replicas)",
              lambda fake: {"container": fake.container, "prefix": "hub-a"}),
}


@pytest.mark.parametrize("kind", ["s3", "azure", "azure-token"])
def test_object_store_backend_runs_the_routes(tmp_path, upstream, s3, azure, kind):
    fake = s3 if kind == "s3" else azure
    tokens_before, ops_before = azure.token_requests, len(fake.ops())
    hub = start_with_env(tmp_path, upstream, object_store_env(kind, fake))
    try:
        message, fields = STARTED_LINES[kind.removesuffix("-token")]
        line = hub.wait_for_log(message)
        assert {k: v for k, v in line["fields"].items() if k != "message"} == fields(fake)
        if kind == "azure-token":
            line = hub.wait_for_log("bundle blobs: no storage key; Azure credential selected")
            assert line["fields"]["credential"] == "ManagedIdentity"
        writer = hub.keys["writer"]
        big = os.urandom(9 << 20)  # incompressible: the archive goes in two parts
        body = bundle({"bot.json": bot(), "instructions.md": "x", "corpus/a.pdf": big, "corpus/b.md": "b",
                       "examples/c.md": "c"})
        assert len(body) > 8388608
        status, _, got = call(hub, "PUT", "/v1/agents/objbot/bundle", key=writer, body=body)
        assert status == 202, got
        assert fake.ops()[ops_before:].count("part" if kind == "s3" else "block") == 4, "the corpus file and the archive"
        generation = json.loads(fake.objects["hub-a/bundles/objbot/meta.json"])["generation"]
        assert fake.objects[f"hub-a/bundles/objbot/{generation}/bundle.bot.tar.gz"] == body
        assert call(hub, "PUT", "/v1/agents/objbot/bundle", key=writer, body=body)[0] == 200

        rows = {r["id"]: r for r in json.loads(call(hub, "GET", "/v1/agents", key=writer)[2])}
        assert rows["objbot"]["has_bundle"] is True and rows["objbot"]["bundle_size"] == len(body)
        assert call(hub, "GET", "/v1/agents/objbot/bundle", key=writer)[0::2] == (200, body)
        download_has_its_length(hub, "objbot", body)

        before = {k: v for k, v in fake.objects.items() if k.startswith("hub-a/bundles/objbot/")}
        fake.fail["put"] = 500
        small = bundle({"bot.json": bot(), "instructions.md": "changed"})
        status, _, got = call(hub, "PUT", "/v1/agents/objbot/bundle", key=writer, body=small)
        assert status == 500
        message = json.loads(got)["message"]
        assert message.startswith("persist bundle: write extracted/instructions.md: put blob hub-a/bundles/objbot/g")
        assert message.endswith("/extracted/instructions.md: HTTP 500 InjectedFailure: InjectedFailure here")
        assert {k: v for k, v in fake.objects.items() if k.startswith("hub-a/bundles/objbot/")} == before, \
            "a failed upload leaves the earlier bundle as it was"
        assert call(hub, "GET", "/v1/agents/objbot/bundle", key=writer)[0::2] == (200, body)

        assert call(hub, "PUT", "/v1/agents/objbot/bundle", key=writer, body=small)[0] == 202
        assert call(hub, "DELETE", "/v1/agents/objbot/bundle", key=writer)[0] == 204
        assert not [k for k in fake.objects if k.startswith("hub-a/bundles/objbot/")]
        assert call(hub, "DELETE", "/v1/agents/objbot/bundle", key=writer)[0] == 404
        assert fake.bad_signatures == 0
        assert azure.token_requests - tokens_before == (1 if kind == "azure-token" else 0), "the token is kept"
    finally:
        hub.kill()


def test_s3_plain_http_needs_allow_http(tmp_path, s3):
    config = write_hub_config(tmp_path, f'[blob]\nbackend = "s3"\nbucket = "b"\nendpoint = "{s3.endpoint}"\n')
    done = subprocess.run([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)
    assert done.returncode == 1
    assert done.stderr.decode().strip() == (
        "Error: open bundle blob store\n\nCaused by:\n    0: build S3 blob store\n"
        f"    1: S3 endpoint {s3.endpoint} is plain http; set allow_http to use it")
