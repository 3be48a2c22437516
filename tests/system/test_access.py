"""Who may call the hub: every credential kind (API key, local administrator
session, OIDC identity token) as valid, invalid, expired, revoked and banned,
through POST /v1/scan on the real listener. The OIDC key set comes over TLS
from a loopback key server whose certificate and signing keys are made at
test time; bans come from the legacy ban-list document imported at start."""
import base64
import hashlib
import hmac
import http.client
import http.server
import json
import secrets
import ssl
import subprocess
import threading
import time

import httpx
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from conftest import BIN_DIR, MINIMAL_HUB_CONFIG, write_hub_config
from test_identity import LOCAL_ADMIN, initial_password
from test_ingress import Hub
from test_scan import make_key

VAULT_OFF = '\n[vault]\nmode = "off"\n'
AUDIENCE = "hub-client"
ALLOW = (200, "application/json", b'{"verdict":"allow"}')
UNAUTHORIZED = (401, "text/plain; charset=utf-8", b"unauthorized\n")
FORBIDDEN = (403, "text/plain; charset=utf-8", b"forbidden\n")


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=120)


def rsa_key(directory, name):
    path = directory / f"{name}.pem"
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(path))
    return serialization.load_pem_private_key(path.read_bytes(), password=None)


def jwk(key, kid):
    numbers = key.public_key().public_numbers()
    as_bytes = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")
    return {"kty": "RSA", "kid": kid, "alg": "RS256", "use": "sig", "n": b64url(as_bytes(numbers.n)),
            "e": b64url(as_bytes(numbers.e))}


def jwt(key, kid, claims):
    header = b64url(json.dumps({"alg": "RS256", "kid": kid, "typ": "JWT"}).encode())
    payload = b64url(json.dumps(claims).encode())
    signed = f"{header}.{payload}".encode()
    return f"{header}.{payload}.{b64url(key.sign(signed, padding.PKCS1v15(), hashes.SHA256()))}"


class KeyServer:
    """The identity provider's key-set address over HTTPS on loopback."""

    def __init__(self, directory):
        self.cert = directory / "idp-cert.pem"
        key = directory / "idp-key.pem"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(self.cert),
                "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.keys = []
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.requests.append(self.path)
                ok = self.path == "/pool/.well-known/jwks.json"
                body = json.dumps({"keys": owner.keys}).encode() if ok else b"{}"
                self.send_response(200 if ok else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.cert), str(key))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        # The handshake runs in the request's own thread, so a client that
        # refuses the certificate cannot stall the accept loop.
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.issuer = f"https://localhost:{self.server.server_address[1]}/pool"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def principal(self, subject):
        return "oidc:" + self.issuer.removeprefix("https://") + ":" + subject

    def claims(self, subject, **changes):
        claims = {"sub": subject, "iss": self.issuer, "aud": AUDIENCE, "token_use": "id",
                  "exp": int(time.time()) + 600, "iat": int(time.time()), "email": f"{subject}@example.com"}
        claims.update(changes)
        return claims

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def hub_env(idp, trust=True):
    env = {"COGNITO_ISSUER": idp.issuer, "COGNITO_CLIENT_ID": AUDIENCE}
    if trust:
        env["SSL_CERT_FILE"] = str(idp.cert)
    return env


def start_hub(bin_dir, directory, env, banned=(), policy=""):
    (directory / "data").mkdir(parents=True, exist_ok=True)
    doc = {"banned": {p: {"reason": "abuse", "since": 1} for p in banned}}
    (directory / "data" / "blocklist.json").write_text(json.dumps(doc))
    hub = Hub(bin_dir, directory, extra=LOCAL_ADMIN + VAULT_OFF, env=env, policy=policy)
    assert hub.addr, hub.output()
    return hub


def scan(hub, credential):
    headers = {"content-type": "text/plain"}
    if credential is not None:
        headers["authorization"] = f"Bearer {credential}"
    r = httpx.post(f"http://{hub.addr}/v1/scan", headers=headers, content=b"a clean text", timeout=60)
    return r.status_code, r.headers.get("content-type"), r.content


def keys(bin_dir, directory, *args, stdin=None):
    done = subprocess.run([str(bin_dir / "zelm-hub"), "keys", "--keystore", str(directory / "data" / "keystore"),
                           *args], input=stdin, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().strip()


def expire_short_lived_key(directory):
    """Moves the expiry of the one short-lived key file into the past (the
    file's second line), as if its time had run out."""
    ephemeral = directory / "data" / "keystore.ephemeral"
    files = [p for p in ephemeral.iterdir() if not p.name.startswith(".")]
    assert len(files) == 1, files
    principal = files[0].read_text().splitlines()[0]
    files[0].write_text(f"{principal}\n{int(time.time()) - 10}\n")


def full_session(hub):
    """Signs in with the initial password and sets a new one: a full session."""
    client = httpx.Client(base_url=f"http://{hub.addr}", timeout=60)
    r = client.post("/admin/login", json={"username": "admin", "password": initial_password(hub)})
    assert r.json()["result"] == "must_change", r.text
    r = client.post("/admin/password", json={"token": r.json()["token"], "new_password": "first new password"})
    assert r.status_code == 200, r.text
    return client, r.json()["token"]


def session_token(secret_hex, kind, expiry):
    payload = f"{kind}.{expiry}.{secrets.token_hex(8)}"
    mac = hmac.new(bytes.fromhex(secret_hex), payload.encode(), hashlib.sha256).hexdigest()
    return f"zsess.{payload}.{mac}"


def tampered(token):
    return token[:-1] + ("0" if token[-1] != "0" else "1")


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """One hub with OIDC and the local administrator, and every credential
    of the table made against it."""
    bin_dir = BIN_DIR
    directory = tmp_path_factory.mktemp("access")
    idp = KeyServer(directory)
    current, stranger, retired = (rsa_key(directory, n) for n in ("current", "stranger", "retired"))
    idp.keys = [jwk(current, "k1")]

    (directory / "data").mkdir()
    creds = {("key", "valid"): make_key(bin_dir, directory, "alice"),
             ("key", "banned"): make_key(bin_dir, directory, "mallory")}
    # An API key whose principal is named like the local administrator.
    named_admin = make_key(bin_dir, directory, "admin")
    revoked = make_key(bin_dir, directory, "carol")
    keys(bin_dir, directory, "revoke", stdin=revoked.encode())
    creds[("key", "revoked")] = revoked
    short = keys(bin_dir, directory, "create", "--principal", "bob", "--ttl", "600")
    expire_short_lived_key(directory)
    creds[("key", "expired")] = short
    creds[("key", "invalid")] = "zk-" + secrets.token_hex(24)

    creds[("oidc", "valid")] = jwt(current, "k1", idp.claims("alice"))
    creds[("oidc", "invalid")] = jwt(stranger, "k1", idp.claims("alice"))
    creds[("oidc", "expired")] = jwt(current, "k1", idp.claims("alice", exp=int(time.time()) - 3600))
    # Signed with a key the provider no longer publishes.
    creds[("oidc", "revoked")] = jwt(retired, "k0", idp.claims("alice"))
    creds[("oidc", "banned")] = jwt(current, "k1", idp.claims("mallory"))

    # The ban of the key named "admin" is not the local administrator's.
    hub = start_hub(bin_dir, directory, hub_env(idp), banned=["key:mallory", idp.principal("mallory"), "key:admin"])
    client, first = full_session(hub)
    # A full session may change the password too, given the current one;
    # that revokes every earlier token.
    r = client.post("/admin/password", json={"token": first, "new_password": "second new password"})
    assert r.status_code == 400, r.text
    r = client.post("/admin/password", json={"token": first, "current_password": "first new password",
                                             "new_password": "second new password"})
    assert r.status_code == 200, r.text
    now_valid = r.json()["token"]
    secret_hex = json.loads((directory / "data" / "admin-auth.json").read_text())["session_secret_hex"]
    creds[("session", "valid")] = now_valid
    creds[("session", "invalid")] = tampered(now_valid)
    creds[("session", "revoked")] = first
    creds[("session", "expired")] = session_token(secret_hex, "full", int(time.time()) - 1)

    # The administrator banned: a hub of its own, since the ban list is read
    # once at start. Its policy still has the entry that granted the local
    # administrator before it had a namespace of its own.
    banned_dir = tmp_path_factory.mktemp("access-banned-admin")
    banned_hub = start_hub(bin_dir, banned_dir, {}, banned=["local:admin"], policy=FORMER_ADMIN_ENTRY)
    _, banned_session = full_session(banned_hub)
    creds[("session", "banned")] = banned_session

    provider = {groups: jwt(current, "k1", idp.claims("erin", **{"cognito:groups": list(groups)}))
                for groups in [("admin",), ("local:admin",), ("local:admin", "admin")]}
    yield {"hub": hub, "banned_hub": banned_hub, "creds": creds, "idp": idp, "named_admin": named_admin,
           "provider": provider}
    hub.stop()
    banned_hub.stop()
    idp.stop()


EXPECTED = {"valid": ALLOW, "invalid": UNAUTHORIZED, "expired": UNAUTHORIZED, "revoked": UNAUTHORIZED,
            "banned": FORBIDDEN}
BANNED_PRINCIPAL = {"key": "key:mallory", "session": "local:admin"}
FORMER_ADMIN_ENTRY = '\n[principals."group:admin"]\nconnectors = ["admin:write", "admin:read"]\n'
READ_REFUSED = (403, b'{"error":"forbidden","message":"principal not authorized for admin:read"}')


@pytest.mark.parametrize("state", list(EXPECTED))
@pytest.mark.parametrize("kind", ["key", "session", "oidc"])
def test_credential_table(world, kind, state):
    hub = world["banned_hub"] if (kind, state) == ("session", "banned") else world["hub"]
    assert scan(hub, world["creds"][(kind, state)]) == EXPECTED[state]
    if state == "banned":
        principal = BANNED_PRINCIPAL.get(kind) or world["idp"].principal("mallory")
        assert f'request denied: principal banned principal="{principal}"' in hub.output()


def test_no_credential_and_an_empty_one(world):
    assert scan(world["hub"], None) == UNAUTHORIZED
    # "Bearer " and nothing after it: an empty credential, refused by the key
    # lookup (httpx refuses to send such a header, http.client does not).
    host, port = world["hub"].addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    conn.request("POST", "/v1/scan", body=b"text", headers={"Authorization": "Bearer "})
    r = conn.getresponse()
    assert (r.status, r.getheader("content-type"), r.read()) == UNAUTHORIZED
    conn.close()


def test_the_key_set_is_fetched_once_over_tls_a_new_key_at_once_and_random_key_ids_once(bin_dir, tmp_path):
    idp = KeyServer(tmp_path)
    key = rsa_key(tmp_path, "signing")
    rotated = rsa_key(tmp_path, "rotated")
    idp.keys = [jwk(key, "k1"), {"kty": "EC", "kid": "ec1", "crv": "P-256", "x": "AA", "y": "AA"}]
    hub = start_hub(bin_dir, tmp_path, hub_env(idp))
    fetch = "/pool/.well-known/jwks.json"
    try:
        token = jwt(key, "k1", idp.claims("alice"))
        for _ in range(3):
            assert scan(hub, token) == ALLOW
        assert idp.requests == [fetch], "one fetch serves every later token"
        # The provider publishes a new key: the first token naming it forces
        # one refresh, which finds it.
        idp.keys = [jwk(key, "k1"), jwk(rotated, "k2")]
        assert scan(hub, jwt(rotated, "k2", idp.claims("alice"))) == ALLOW
        assert idp.requests == [fetch, fetch]
        # Unknown key ids right after that forced refresh fetch nothing more.
        for kid in ("x1", "x2", "x3", "x4"):
            assert scan(hub, jwt(key, kid, idp.claims("alice"))) == UNAUTHORIZED
        assert idp.requests == [fetch, fetch]
        assert scan(hub, token) == ALLOW
    finally:
        hub.stop()
        idp.stop()


def test_an_untrusted_key_server_lets_no_token_in(bin_dir, tmp_path):
    idp = KeyServer(tmp_path)
    key = rsa_key(tmp_path, "signing")
    idp.keys = [jwk(key, "k1")]
    env = hub_env(idp, trust=False)
    hub = start_hub(bin_dir, tmp_path, env)
    try:
        assert scan(hub, jwt(key, "k1", idp.claims("alice"))) == UNAUTHORIZED
        assert idp.requests == [], "the key set is never read from a server the hub cannot verify"
    finally:
        hub.stop()
        idp.stop()


# ---- the coherence poller: only on the shared store -------------------------

COHERENCE = "active-active store coherence poller started"


def test_no_coherence_poller_on_the_embedded_store(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    hub.wait_for_log("zelm-hub starting")
    assert COHERENCE not in hub.messages()
    hub.signal()
    assert hub.finish() == 0


def test_the_shared_store_starts_the_coherence_poller_and_the_stop_ends_it(hub_factory, tmp_path, database_url):
    config = write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace(
        "[auth]\n", f'[auth]\ndatabase_url = "{database_url}"\n'))
    hub = hub_factory(config)
    started = hub.wait_for_log(COHERENCE)
    assert (started["level"], started["target"], started["fields"]["interval_secs"]) == ("INFO", "zelm_hub", 15)
    hub.wait_for_log("zelm-hub starting")
    messages = hub.messages()
    assert messages.index(COHERENCE) < messages.index("zelm-hub starting")
    hub.signal()
    assert hub.finish() == 0
    assert hub.messages()[-1] == "zelm-hub stopped"
    assert "background task did not stop in time" not in hub.messages()


def admin_status(hub, credential):
    r = httpx.get(f"http://{hub.addr}/admin/status", headers={"authorization": f"Bearer {credential}"},
                  timeout=60)
    return r.status_code, r.content if r.status_code != 200 else b""


def test_the_local_administrator_has_a_namespace_of_its_own(world):
    """The policy grants the administrator through "group:local:admin": an
    identity provider's groups "admin" or "local:admin" get nothing of it,
    and a key named "admin" is another principal (banned here, while the
    administrator's session is not)."""
    hub = world["hub"]
    assert admin_status(hub, world["creds"][("session", "valid")]) == (200, b"")
    for groups, token in world["provider"].items():
        assert admin_status(hub, token) == READ_REFUSED, groups
    assert scan(hub, world["named_admin"]) == FORBIDDEN
    assert 'request denied: principal banned principal="key:admin"' in hub.output()
    assert scan(hub, world["creds"][("session", "valid")]) == ALLOW
    assert "group:admin no longer grants" not in hub.output()


def test_a_policy_with_the_former_admin_entry_is_warned_about_once(world):
    lines = [line for line in world["banned_hub"].output().splitlines() if "group:admin no longer grants" in line]
    assert len(lines) == 1, lines
    assert 'entry="group:admin"' in lines[0] and 'grants="admin:read, admin:write"' in lines[0], lines[0]
    assert "WARN" in lines[0], lines[0]
