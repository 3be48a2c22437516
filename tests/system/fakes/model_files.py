"""A loopback file server for model downloads.

`python3 model_files.py [CONFIG]` prints "PORT <n>" and serves the files that
CONFIG (a JSON object, also settable later) names:

  {"/path": {"size": n, "seed": s, "script": [step, ...]}, ...}

A file's bytes are (i * 31 + seed) % 251 for i in 0..size-1. GET honours
"Range: bytes=N-" with 206 and Content-Range, and answers 416 when N is at
or past the end. Each request to a path first takes the next step of its
script, if any:

  {"status": n}            that status with an empty body
  {"redirect": location}   302 (or "code") to that Location, empty body
  {"ignore_range": true}   200 with the whole file
  {"drop_after": n}        the usual answer, cut (the connection closed)
                           after n body bytes
  {"extra": n}             the usual answer with n more bytes than declared
                           (no Content-Length: the body runs to the close)
  {"stall": true}          the head, then nothing until the client leaves
  {"stall_after": n}       the head and n body bytes, then nothing until
                           the client leaves

POST /_fake/config replaces the configuration. GET /_fake/requests lists
{method, path, range} of the requests seen; GET /_fake/digest/<path> answers
the file's SHA-256 in hex.
"""
import hashlib
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler

from loopback import serve

LOCK = threading.Lock()
FILES = {}
REQUESTS = []
CONTENT = {}


def content(path):
    spec = FILES[path]
    key = (spec["size"], spec.get("seed", 0))
    if key not in CONTENT:
        seed = key[1]
        CONTENT[key] = bytes((i * 31 + seed) % 251 for i in range(min(key[0], 251 * 64))) if key[0] else b""
    block = CONTENT[key]
    if len(block) >= key[0]:
        return block[: key[0]]
    # Longer files repeat the pattern, which has a period of 251 bytes.
    reps = key[0] // len(block) + 1
    return (block * reps)[: key[0]]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/_fake/config":
            with LOCK:
                FILES.clear()
                FILES.update(json.loads(body))
            self._send(200, b"{}")
            return
        self._send(404, b"")

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                self._send(200, json.dumps(REQUESTS).encode())
            return
        if self.path.startswith("/_fake/digest/"):
            path = self.path[len("/_fake/digest"):]
            with LOCK:
                data = content(path) if path in FILES else None
            if data is None:
                self._send(404, b"")
            else:
                self._send(200, hashlib.sha256(data).hexdigest().encode(), "text/plain")
            return
        with LOCK:
            REQUESTS.append({"method": "GET", "path": self.path, "range": self.headers.get("range")})
            if self.path not in FILES:
                step, data = None, None
            else:
                script = FILES[self.path].setdefault("script", [])
                step = script.pop(0) if script else {}
                data = content(self.path)
        if data is None:
            self._send(404, b"")
            return
        if "status" in step:
            self._send(step["status"], b"", "text/plain")
            return
        if "redirect" in step:
            self.send_response(step.get("code", 302))
            self.send_header("location", step["redirect"])
            self.send_header("content-length", "0")
            self.end_headers()
            return
        start = 0
        ranged = self.headers.get("range")
        if ranged and not step.get("ignore_range"):
            start = int(ranged.removeprefix("bytes=").split("-")[0])
            if start >= len(data):
                self.send_response(416)
                self.send_header("content-range", f"bytes */{len(data)}")
                self.send_header("content-length", "0")
                self.end_headers()
                return
        body = data[start:]
        self.send_response(206 if start else 200)
        self.send_header("content-type", "application/octet-stream")
        if start:
            self.send_header("content-range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        if "extra" in step:
            self.send_header("connection", "close")
            body = body + b"x" * step["extra"]
        else:
            self.send_header("content-length", str(len(body)))
        self.end_headers()
        if step.get("stall") or "stall_after" in step:
            self.wfile.write(body[: step.get("stall_after", 0)])
            self.wfile.flush()
            try:
                self.rfile.read(1)  # until the client leaves
            except OSError:
                pass
            return
        if "drop_after" in step:
            self.wfile.write(body[: step["drop_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        view = memoryview(body)
        for at in range(0, len(view), 1 << 16):
            self.wfile.write(view[at:at + (1 << 16)])
        if "extra" in step:
            self.close_connection = True


if __name__ == "__main__":
    if len(sys.argv) > 1:
        FILES.update(json.loads(sys.argv[1]))
    serve(Handler)
