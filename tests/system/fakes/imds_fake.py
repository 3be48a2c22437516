"""A loopback fake of the instance metadata service (IMDSv2) and of the
container credentials endpoint.

`python3 imds_fake.py` prints "PORT <n>". It serves:
  PUT /latest/api/token                 (X-aws-ec2-metadata-token-ttl-seconds) -> a session token
  GET /latest/meta-data/iam/security-credentials/        -> the role name (token required)
  GET /latest/meta-data/iam/security-credentials/<role>  -> the role's credentials (token required)
  GET /container/creds                  (Authorization "container-token") -> credentials
Credentials are AKIDFAKE / fake-secret-key with a session token, expiring in
an hour. GET /_fake/requests lists the paths asked, in order.
"""
import datetime
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
SESSION = "imds-session-token"


def creds(token):
    expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    return {"Code": "Success", "AccessKeyId": "AKIDFAKE", "SecretAccessKey": "fake-secret-key", "Token": token,
            "Expiration": expires}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, text, kind="text/plain"):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        with LOCK:
            REQUESTS.append("PUT " + self.path)
        if self.path == "/latest/api/token" and self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.answer(200, SESSION)
        self.answer(400, "bad")

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                return self.answer(200, json.dumps(REQUESTS), "application/json")
        with LOCK:
            REQUESTS.append("GET " + self.path)
        base = "/latest/meta-data/iam/security-credentials/"
        if self.path.startswith(base):
            if self.headers.get("X-aws-ec2-metadata-token") != SESSION:
                return self.answer(401, "")
            if self.path == base:
                return self.answer(200, "hub-role")
            if self.path == base + "hub-role":
                return self.answer(200, json.dumps(creds("imds-token")), "application/json")
        if self.path == "/container/creds" and self.headers.get("Authorization") == "container-token":
            return self.answer(200, json.dumps(creds("container-token-session")), "application/json")
        self.answer(404, "")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
