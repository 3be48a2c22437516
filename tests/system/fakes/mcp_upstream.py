"""A loopback fake of an upstream MCP server.

`python3 mcp_upstream.py` prints "PORT <n>" and answers JSON-RPC POSTs at
"/<mode>/mcp", where <mode> is one of:
  json      tools/list and tools/call answered as one JSON document
  sse       the same answers as an event stream (a notification first)
  session   a 400 to any request without Mcp-Session-Id; initialize gives
            the session "s1"; then JSON answers
  hang      reads the request and never answers
  html      500 with an HTML body
  huge      a tools/list answer of 17 MiB
  flood     a tools/list answer of 1,100,000 tiny tools (about 16.5 MB)
  many      a tools/list answer of 50 tools, t0 to t49
  names     a tools/list answer whose names are plain, empty, or hold
            control, escape and direction characters
  slow400   as session, but every answer takes 0.4 s
Its tools: "echo" (answers the arguments as text) and "fail" (isError).
GET /_fake/requests lists {path, headers (names lowered), body} of the requests seen.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SEEN = []
TOOLS = [
    {"name": "echo", "description": "Echoes its arguments.", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "fail", "description": "Always fails."},
]


FLOOD = [None]
NAMES = ["plain", "", "nul\u0000x", "line\r\nInjected: 1", "esc\u001b[31m", "rtl\u202egnp", "x" * 129, "dots.and-dash_9"]


def answer_for(message):
    method = message.get("method")
    if method == "initialize":
        return {"jsonrpc": "2.0", "id": message.get("id"),
                "result": {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "fake", "version": "1"}}}
    if method == "tools/list":
        return {"jsonrpc": "2.0", "id": message.get("id"), "result": {"tools": TOOLS}}
    if method == "tools/call":
        params = message.get("params") or {}
        text = json.dumps(params.get("arguments"), sort_keys=True)
        return {"jsonrpc": "2.0", "id": message.get("id"),
                "result": {"content": [{"type": "text", "text": text}], "isError": params.get("name") == "fail"}}
    return {"jsonrpc": "2.0", "id": message.get("id"), "error": {"code": -32601, "message": "unknown"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with LOCK:
            self._send(200, json.dumps(SEEN))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with LOCK:
            SEEN.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.decode()})
        mode = self.path.strip("/").split("/")[0]
        message = json.loads(body)
        if "id" not in message:
            self._send(202, "")
            return
        if mode == "hang":
            time.sleep(60)
            return
        if mode == "html":
            self._send(500, "<html>oops</html>", "text/html")
            return
        if mode == "flood":
            if FLOOD[0] is None:
                tools = ",".join('{"name":"t%d"}' % i for i in range(1_100_000))
                FLOOD[0] = ('{"jsonrpc":"2.0","id":1,"result":{"tools":[' + tools + ']}}').encode()
            self._send(200, FLOOD[0])
            return
        if mode == "many" and message.get("method") == "tools/list":
            tools = [{"name": f"t{i}"} for i in range(50)]
            self._send(200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"tools": tools}}))
            return
        if mode == "names" and message.get("method") == "tools/list":
            tools = [{"name": n} for n in NAMES]
            self._send(200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"tools": tools}}))
            return
        if mode == "slow400":
            time.sleep(0.4)
            mode = "session"
        if mode == "huge":
            tools = [{"name": f"t{i}", "description": "x" * 1000} for i in range(17 * 1024)]
            self._send(200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"tools": tools}}))
            return
        if mode == "session" and message.get("method") != "initialize" and "Mcp-Session-Id" not in self.headers:
            self._send(400, json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": "no session"}}))
            return
        reply = json.dumps(answer_for(message))
        if mode == "sse":
            note = json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            self._send(200, f"event: message\ndata: {note}\n\nevent: message\ndata: {reply}\n\n", "text/event-stream")
            return
        headers = [("Mcp-Session-Id", "s1")] if mode == "session" and message.get("method") == "initialize" else []
        self._send(200, reply, headers=headers)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
