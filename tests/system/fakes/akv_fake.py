"""A loopback fake of Azure Key Vault's secrets REST API and of the Azure
token endpoints.

`python3 akv_fake.py --cert CERT --key KEY` prints "PORT <https> <http>" on
its first line: the vault over HTTPS (at https://localhost:<https>/) and the
token endpoints over plain HTTP:
  GET  /msi/token?resource=...             managed identity (IDENTITY_ENDPOINT
                                           with X-IDENTITY-HEADER, or MSI_ENDPOINT)
  POST /<tenant>/oauth2/v2.0/token         client credentials (AZURE_AUTHORITY_HOST)
Each issues the bearer token "fake-token"; the vault refuses any other with
401.

Vault: GET/PUT/DELETE /secrets/<name>[/<version>], GET/DELETE
/deletedsecrets/<name>, POST /deletedsecrets/<name>/recover, GET /secrets
(two items a page, nextLink). A deleted secret is "being deleted" for the
number of calls given by /_fake/deleting (answered 409), then recoverable.

Knobs (vault port, no token): POST /_fake/seed {"name","value","disabled"},
POST /_fake/deleting {"calls": n}, POST /_fake/purge_protected {"on": bool},
POST /_fake/next_link {"url": ...} (the first page's nextLink),
GET /_fake/requests.
"""
import argparse
import json
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

LOCK = threading.Lock()
STATE = {"secrets": {}, "deleted": {}, "deleting": 0, "protected": False, "next_link": None, "requests": [],
         "port": 0}
TOKEN = "fake-token"


def secret_json(name, version, entry):
    return {"value": entry["versions"][version], "id": f"https://localhost:{STATE['port']}/secrets/{name}/{version}",
            "attributes": {"enabled": not entry.get("disabled"), "created": entry["created"]}}


class Base(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, obj=None):
        data = json.dumps(obj if obj is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""


class Tokens(Base):
    def do_GET(self):
        url = urlparse(self.path)
        q = parse_qs(url.query)
        if url.path == "/msi/token" and q.get("resource") == ["https://vault.azure.net"] and \
                (self.headers.get("X-IDENTITY-HEADER") == "id-header" or self.headers.get("secret") == "msi-secret"):
            with LOCK:
                STATE["requests"].append({"token": "managed", "client_id": q.get("client_id", q.get("clientid"))})
            return self.answer(200, {"access_token": TOKEN, "expires_on": str(int(time.time()) + 3600)})
        self.answer(400, {"error": "bad_request"})

    def do_POST(self):
        form = parse_qs(self.body().decode())
        if self.path.endswith("/oauth2/v2.0/token") and form.get("grant_type") == ["client_credentials"] and \
                form.get("client_secret") == ["s3cret"] and form.get("scope") == ["https://vault.azure.net/.default"]:
            with LOCK:
                STATE["requests"].append({"token": "client_secret", "tenant": self.path.split("/")[1]})
            return self.answer(200, {"access_token": TOKEN, "expires_in": 3600, "token_type": "Bearer"})
        self.answer(401, {"error": "invalid_client"})


class Vault(Base):
    def route(self, method):
        url = urlparse(self.path)
        parts = [p for p in url.path.split("/") if p]
        body = self.body()
        if parts and parts[0] == "_fake":
            return self.knob(parts[1], json.loads(body or b"{}"))
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self.answer(401, {"error": {"code": "Unauthorized", "message": "no token"}})
        if parse_qs(url.query).get("api-version") != ["7.4"]:
            return self.answer(400, {"error": {"code": "BadParameter"}})
        with LOCK:
            STATE["requests"].append({"method": method, "path": url.path, "body": body.decode()})
            return self.vault(method, parts, body, url)

    def knob(self, name, req):
        with LOCK:
            if name == "seed":
                entry = STATE["secrets"].setdefault(req["name"], {"versions": {}, "order": [], "created": 1700000000})
                v = uuid.uuid4().hex
                entry["versions"][v] = req["value"]
                entry["order"].append(v)
                entry["disabled"] = req.get("disabled", False)
                return self.answer(200, {"version": v})
            if name == "deleting":
                STATE["deleting"] = req["calls"]
            elif name == "purge_protected":
                STATE["protected"] = req["on"]
            elif name == "next_link":
                STATE["next_link"] = req["url"]
            elif name == "requests":
                return self.answer(200, STATE["requests"])
        self.answer(200, {})

    def vault(self, method, parts, body, url):
        s, d = STATE["secrets"], STATE["deleted"]
        if parts == ["secrets"] and method == "GET":
            names = sorted(s)
            start = int(parse_qs(url.query).get("skip", ["0"])[0])
            page = {"value": [{"id": f"https://localhost:{STATE['port']}/secrets/{n}"} for n in names[start:start + 2]]}
            page["value"].append({"id": "https://localhost/keys/not-a-secret"})
            if start == 0 and STATE["next_link"]:
                page["nextLink"] = STATE["next_link"]
            elif start + 2 < len(names):
                page["nextLink"] = f"https://localhost:{STATE['port']}/secrets?api-version=7.4&skip={start + 2}"
            return self.answer(200, page)
        if len(parts) >= 2 and parts[0] == "secrets":
            name = parts[1]
            if method == "GET":
                entry = s.get(name)
                if entry is None:
                    return self.answer(404, {"error": {"code": "SecretNotFound"}})
                if entry.get("disabled"):
                    return self.answer(403, {"error": {"code": "Forbidden"}})
                version = parts[2] if len(parts) > 2 and parts[2] else entry["order"][-1]
                if version not in entry["versions"]:
                    return self.answer(404, {"error": {"code": "SecretNotFound"}})
                return self.answer(200, secret_json(name, version, entry))
            if method == "PUT":
                if name in d:
                    return self.answer(409, {"error": {"code": "Conflict"}})
                req = json.loads(body)
                if set(req) != {"value"}:
                    return self.answer(400, {"error": {"code": "BadParameter"}})
                entry = s.setdefault(name, {"versions": {}, "order": [], "created": int(time.time())})
                v = uuid.uuid4().hex
                entry["versions"][v] = req["value"]
                entry["order"].append(v)
                return self.answer(200, secret_json(name, v, entry))
            if method == "DELETE":
                if name not in s:
                    return self.answer(404, {"error": {"code": "SecretNotFound"}})
                d[name] = s.pop(name)
                return self.answer(200, {"recoveryId": "x", "scheduledPurgeDate": 1700000000})
        if len(parts) >= 2 and parts[0] == "deletedsecrets":
            name = parts[1]
            if name not in d:
                return self.answer(404, {"error": {"code": "DeletedSecretNotFound"}})
            if method == "GET":
                return self.answer(200, {"recoveryId": "x", "scheduledPurgeDate": 1700000000})
            if STATE["deleting"] > 0:
                STATE["deleting"] -= 1
                return self.answer(409, {"error": {"code": "Conflict"}})
            if method == "DELETE":
                if STATE["protected"]:
                    return self.answer(403, {"error": {"code": "Forbidden"}})
                del d[name]
                return self.answer(204 if False else 200, {})
            if method == "POST" and len(parts) == 3 and parts[2] == "recover":
                entry = d.pop(name)
                s[name] = entry
                return self.answer(200, secret_json(name, entry["order"][-1], entry))
        return self.answer(400, {"error": {"code": "BadRequest"}})

    def do_GET(self):
        self.route("GET")

    def do_PUT(self):
        self.route("PUT")

    def do_DELETE(self):
        self.route("DELETE")

    def do_POST(self):
        self.route("POST")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    vault = ThreadingHTTPServer(("127.0.0.1", 0), Vault)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    vault.socket = context.wrap_socket(vault.socket, server_side=True)
    vault.daemon_threads = True
    tokens = ThreadingHTTPServer(("127.0.0.1", 0), Tokens)
    tokens.daemon_threads = True
    STATE["port"] = vault.server_address[1]
    threading.Thread(target=tokens.serve_forever, daemon=True).start()
    print(f"PORT {vault.server_address[1]} {tokens.server_address[1]}", flush=True)
    vault.serve_forever()


if __name__ == "__main__":
    main()
