"""A loopback fake of the Messages API for the web-search provider.

`python3 messages_api.py` prints "PORT <n>" and serves HTTP/1.1:

  POST /v1/messages     the next queued reply, else a reply with one search
                        result and a cited text block
  POST /_fake/reply     queues {"status", "headers", "body"} (body: a text
                        sent as is, or any JSON value sent as JSON)
  GET  /_fake/requests  the requests seen: {path, headers, body}
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_REPLY = {
    "stop_reason": "end_turn",
    "content": [
        {"type": "web_search_tool_result",
         "content": [{"type": "web_search_result", "url": "https://example.test/a", "title": "A", "page_age": "1 day"}]},
        {"type": "text", "text": "Answer.", "citations": [{"url": "https://example.test/a", "cited_text": "passage"}]},
    ],
}

LOCK = threading.Lock()
QUEUE = []
SEEN = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                self._send(200, json.dumps(SEEN))
        else:
            self._send(404, "{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/_fake/reply":
            with LOCK:
                QUEUE.append(json.loads(body))
            self._send(200, "{}")
            return
        with LOCK:
            SEEN.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.decode()})
            reply = QUEUE.pop(0) if QUEUE else {"status": 200, "body": DEFAULT_REPLY}
        payload = reply.get("body", "")
        if not isinstance(payload, str):
            payload = json.dumps(payload)
        self._send(reply.get("status", 200), payload, list(reply.get("headers", {}).items()))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
