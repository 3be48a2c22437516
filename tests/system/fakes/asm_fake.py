"""A loopback fake of AWS Secrets Manager's JSON 1.1 protocol.

Started as a program: `python3 asm_fake.py [--access-key ID --secret-key KEY]`
prints "PORT <n>" on its first line and serves until killed. Every request
must carry a valid SigV4 signature (service "secretsmanager") made with the
given key pair; a bad one is answered 400 InvalidSignatureException.

Operations: GetSecretValue, CreateSecret, PutSecretValue, DeleteSecret,
ListSecrets (two secrets a page, NextToken), DescribeSecret.

Test knobs, unsigned, under /_fake/:
  POST /_fake/seed     {"name": ..., "string": ... | "binary": base64, "deleted": bool}
  POST /_fake/fail     {"op": ..., "status": 500, "type": "ThrottlingException", "times": 1,
                        "mode": "error" | "malformed" | "hang"}
  POST /_fake/vanish   {"name": ...}   the secret disappears right after the next ListSecrets
  GET  /_fake/requests the received operations, in order, as [{"op": ..., "body": {...}}]
"""
import argparse
import base64
import json
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from sigv4_check import signature_ok

LOCK = threading.Lock()
SECRETS = {}   # name -> {"versions": [(id, string|None, binary|None)], "current": id, "deleted": bool, "created": float}
FAILS = []
REQUESTS = []
VANISH = []
KEYS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, obj=None, raw=None, error_type=None):
        data = raw if raw is not None else json.dumps(obj if obj is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        if error_type:
            self.send_header("x-amzn-ErrorType", error_type + ":http://internal.example/")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, kind, message=""):
        self.answer(status, {"__type": "com.amazonaws.secretsmanager#" + kind, "message": message})

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                self.answer(200, REQUESTS)
            return
        self.answer(404, {})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/_fake/"):
            return self.knob(self.path[len("/_fake/"):], json.loads(body or b"{}"))
        if not signature_ok(self, body, KEYS, ("secretsmanager",)):
            return self.error(400, "InvalidSignatureException", "signature does not match")
        target = self.headers.get("X-Amz-Target", "")
        if not target.startswith("secretsmanager.") or \
                self.headers.get("Content-Type") != "application/x-amz-json-1.1":
            return self.error(400, "UnknownOperationException")
        op = target[len("secretsmanager."):]
        req = json.loads(body)
        with LOCK:
            REQUESTS.append({"op": op, "body": req})
            fail = next((f for f in FAILS if f["op"] == op and f["times"] > 0), None)
            if fail:
                fail["times"] -= 1
        if fail:
            mode = fail.get("mode", "error")
            if mode == "hang":
                time.sleep(fail.get("seconds", 5))
                return self.answer(200, {})
            if mode == "malformed":
                return self.answer(200, raw=b"{not json")
            if fail.get("header_only"):
                return self.answer(fail["status"], raw=b"", error_type=fail["type"])
            if fail.get("type") is None:
                return self.answer(fail["status"], raw=b"<html>oops</html>")
            return self.error(fail["status"], fail["type"], "injected")
        handler = getattr(self, "op_" + op, None)
        if handler is None:
            return self.error(400, "UnknownOperationException")
        with LOCK:
            return handler(req)

    def knob(self, name, req):
        with LOCK:
            if name == "seed":
                vid = str(uuid.uuid4())
                binary = base64.b64decode(req["binary"]) if "binary" in req else None
                SECRETS[req["name"]] = {"versions": [(vid, req.get("string"), binary)], "current": vid,
                                        "deleted": req.get("deleted", False), "created": 1700000000.5,
                                        "changed": req.get("changed")}
                return self.answer(200, {"VersionId": vid})
            if name == "fail":
                req.setdefault("times", 1)
                FAILS.append(req)
                return self.answer(200, {})
            if name == "vanish":
                VANISH.append(req["name"])
                return self.answer(200, {})
        self.answer(404, {})

    def find(self, secret_id):
        s = SECRETS.get(secret_id)
        return s

    def op_GetSecretValue(self, req):
        s = self.find(req["SecretId"])
        if s is None or s["deleted"]:
            return self.error(400, "ResourceNotFoundException", "Secrets Manager can't find the specified secret.")
        vid = req.get("VersionId", s["current"])
        version = next((v for v in s["versions"] if v[0] == vid), None)
        if version is None:
            return self.error(400, "ResourceNotFoundException", "no such version")
        out = {"ARN": "arn:fake:" + req["SecretId"], "Name": req["SecretId"], "VersionId": vid,
               "VersionStages": ["AWSCURRENT"] if vid == s["current"] else []}
        if version[1] is not None:
            out["SecretString"] = version[1]
        if version[2] is not None:
            out["SecretBinary"] = base64.b64encode(version[2]).decode()
        return self.answer(200, out)

    def op_CreateSecret(self, req):
        if set(req) - {"Name", "SecretString", "ClientRequestToken"} or "ClientRequestToken" not in req:
            return self.error(400, "InvalidParameterException", "unexpected members")
        if req["Name"] in SECRETS:
            return self.error(400, "ResourceExistsException", "exists")
        vid = req["ClientRequestToken"]
        SECRETS[req["Name"]] = {"versions": [(vid, req["SecretString"], None)], "current": vid, "deleted": False,
                                "created": time.time(), "changed": None}
        return self.answer(200, {"ARN": "arn:fake:" + req["Name"], "Name": req["Name"], "VersionId": vid})

    def op_PutSecretValue(self, req):
        s = self.find(req["SecretId"])
        if s is None:
            return self.error(400, "ResourceNotFoundException", "missing")
        vid = req["ClientRequestToken"]
        s["versions"].append((vid, req["SecretString"], None))
        s["current"] = vid
        s["changed"] = time.time()
        return self.answer(200, {"ARN": "arn:fake:" + req["SecretId"], "Name": req["SecretId"], "VersionId": vid})

    def op_DeleteSecret(self, req):
        s = self.find(req["SecretId"])
        if s is None or s["deleted"]:
            return self.error(400, "ResourceNotFoundException", "missing")
        if req.get("ForceDeleteWithoutRecovery"):
            del SECRETS[req["SecretId"]]
        else:
            s["deleted"] = True
        return self.answer(200, {"Name": req["SecretId"], "DeletionDate": time.time()})

    def op_ListSecrets(self, req):
        prefix = None
        for f in req.get("Filters", []):
            if f["Key"] == "name":
                prefix = f["Values"][0]
        # The service's filter is looser than a prefix match (case-insensitive here).
        names = sorted(n for n in SECRETS if prefix is None or n.lower().startswith(prefix.lower()))
        start = int(req.get("NextToken", "0"))
        page = names[start:start + 2]
        out = {"SecretList": [{"Name": n, "ARN": "arn:fake:" + n} for n in page]}
        if start + 2 < len(names):
            out["NextToken"] = str(start + 2)
        for n in list(VANISH):
            SECRETS.pop(n, None)
        VANISH.clear()
        return self.answer(200, out)

    def op_DescribeSecret(self, req):
        s = self.find(req["SecretId"])
        if s is None:
            return self.error(400, "ResourceNotFoundException", "missing")
        out = {"Name": req["SecretId"], "CreatedDate": s["created"],
               "VersionIdsToStages": {v[0]: (["AWSCURRENT"] if v[0] == s["current"] else ["AWSPREVIOUS"])
                                      for v in s["versions"]}}
        if s.get("changed") is not None:
            out["LastChangedDate"] = s["changed"]
        if s["deleted"]:
            out["DeletedDate"] = time.time()
        return self.answer(200, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--access-key", default="AKIDFAKE")
    parser.add_argument("--secret-key", default="fake-secret-key")
    args = parser.parse_args()
    KEYS["access"] = args.access_key
    KEYS["secret"] = args.secret_key
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
