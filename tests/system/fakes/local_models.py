"""A loopback fake of the local model server that the hub asks for its
installed models and their context lengths.

`python3 local_models.py` prints "PORT <n>" and serves HTTP/1.1:

  GET  /api/tags   the configured "tags" answer
  GET  /api/ps     the configured "ps" answer
  POST /api/show   the configured "show" answer of the body's "model"
                   (404 when none is configured for it)
  DELETE /api/delete  the configured "delete" answer
  POST /api/pull   the configured "pull" answer: {"status": n, "chunks":
                   [text, ...]} sends each text as one chunk of a chunked
                   body; "tags_after" replaces the "tags" answer as the pull
                   is answered
  any other path   404

Each configured answer is {"status": n, "body": text, "delay_ms": n}, so a
test can make the server slow, fail or answer what is not JSON; a route
without one answers 404.
POST /_fake/config {"tags": ..., "ps": ..., "delete": ..., "show": {name: ...}} replaces
the answers given (the others stay). GET /_fake/requests lists the
requests seen as {method, path, body}; DELETE clears it.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback import serve

LOCK = threading.Lock()
ANSWERS = {"tags": None, "ps": None, "delete": None, "show": {}, "pull": None}
REQUESTS = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _answer(self, answer):
        if answer is None:
            self._send(404, b"")
            return
        time.sleep(answer.get("delay_ms", 0) / 1000)
        self._send(answer.get("status", 200), answer["body"])

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                self._send(200, json.dumps(REQUESTS))
            return
        with LOCK:
            if self.path.startswith("/_fake/"):
                answer = None
            else:
                REQUESTS.append({"method": "GET", "path": self.path, "body": ""})
                answer = {"/api/tags": ANSWERS["tags"], "/api/ps": ANSWERS["ps"]}.get(self.path)
        self._answer(answer)

    def do_POST(self):
        body = self._body()
        if self.path == "/_fake/config":
            with LOCK:
                given = json.loads(body)
                for key in ("tags", "ps", "delete", "pull"):
                    if key in given:
                        ANSWERS[key] = given[key]
                if "show" in given:
                    ANSWERS["show"] = given["show"]
            self._send(200, b"{}")
            return
        with LOCK:
            REQUESTS.append({"method": "POST", "path": self.path, "body": body.decode(errors="replace")})
            answer = None
            pull = ANSWERS["pull"] if self.path == "/api/pull" else None
            if self.path == "/api/show":
                try:
                    answer = ANSWERS["show"].get(json.loads(body).get("model"))
                except (ValueError, AttributeError):
                    answer = None
        if pull is not None:
            self._pull(pull)
            return
        self._answer(answer)

    def _pull(self, pull):
        with LOCK:
            if "tags_after" in pull:
                ANSWERS["tags"] = pull["tags_after"]
        self.send_response(pull.get("status", 200))
        self.send_header("content-type", "application/x-ndjson")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        for text in pull.get("chunks", []):
            data = text.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_DELETE(self):
        if self.path == "/_fake/requests":
            with LOCK:
                REQUESTS.clear()
            self._send(200, b"{}")
            return
        body = self._body()
        with LOCK:
            REQUESTS.append({"method": "DELETE", "path": self.path, "body": body.decode(errors="replace")})
            answer = ANSWERS["delete"] if self.path == "/api/delete" else None
        self._answer(answer)


if __name__ == "__main__":
    serve(Handler)
