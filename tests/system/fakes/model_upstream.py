"""A loopback fake of a model provider that speaks both dialects.

`python3 model_upstream.py` prints "PORT <n>" and serves HTTP/1.1:

  POST .../chat/completions   chat-completions: a whole answer, or SSE when
                              the body has "stream": true (a usage chunk
                              when "stream_options": {"include_usage": true})
  POST .../messages           messages: a whole answer, or the SSE event
                              sequence when "stream": true
  any other method and path   200 with a JSON echo of the request
                              {method, path, query, headers, body}

Behaviour knobs, so tests can make the upstream misbehave:
  - a path prefix "/_mode/<mode>" applies to that request only (the rest of
    the path is served as above), so one fake can stand for several
    upstreams of a fallback chain;
  - POST /_fake/script with {"mode": "<mode>", "times": n} queues a mode
    for the next n model calls (those without a path mode).
Modes:
  ok              the normal answer (default)
  status-<code>   that status with a dialect-shaped JSON error body
  throttle        429 without Retry-After
  throttle-<s>    429 with Retry-After: <s>
  hang            reads the request, never answers (until the peer goes;
                  counted by GET /_fake/hung)
  slow-<ms>       waits <ms> before the head and between stream events
  stall           streams: the head and the first events, then nothing;
                  whole: the head and half the body, then nothing
  cut             streams: the first events, then a chunk cut short and
                  the connection closed; whole: half the body, then closed
  malformed       streams: events that are not SSE/JSON, then the end
  bare            the answer without a Content-Type header
  gate            streams: the head and the first events, then waits until
                  POST /_fake/open (then the rest) or until the peer goes
                  (counted by GET /_fake/gone)
  endless         a 200 head without a length, then body bytes written
                  until the peer goes (streamed or not)
  big-head-<KiB>  a 200 head carrying <KiB> KiB of header lines, then the
                  normal answer
  drip            streams: the head, then SSE comment bytes one at a time
                  every 20 ms until the peer goes
  mute            streams: the head, then nothing until the peer goes
GET /_fake/dropped answers {"drip": n, "mute": m}: the streams of those
modes whose peer went.
  long-event-<MiB> streams: the first event, then one event whose data
                  runs <MiB> MiB, then the rest; 0 MiB: an event that never
                  ends, written until the peer goes
GET /_fake/long answers {"ended": n, "left": m, "bytes": b}: long-event
streams written to their end, those whose peer went first, and the bytes
of long events written so far.

POST /_fake/open lets every waiting and later gated stream go on; GET
/_fake/gone answers {"gone": n}, the gated streams whose peer went away
before the gate opened. GET /_fake/hung answers {"waiting": n, "gone": m}:
the calls of mode "hang" still held, and those whose peer went away.
GET /_fake/requests lists the requests seen (model calls and echoes, not
/_fake/ calls) as {method, path, query, headers, body}; DELETE clears it.
The answer text is REPLY; tokens are INPUT_TOKENS in and OUTPUT_TOKENS out.
"""
import json
import select
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

REPLY_PIECES = ["Hello", " from", " the", " fake", " upstream."]
REPLY = "".join(REPLY_PIECES)
INPUT_TOKENS = 12
OUTPUT_TOKENS = 5

LOCK = threading.Lock()
REQUESTS = []
SCRIPT = []  # queued (mode, remaining)
GATE = threading.Event()
GONE = [0]
HUNG = {"waiting": 0, "gone": 0}
LONG = {"ended": 0, "left": 0, "bytes": 0}
DROPPED = {"drip": 0, "mute": 0}


def next_scripted_mode():
    with LOCK:
        while SCRIPT:
            mode, left = SCRIPT[0]
            if left <= 0:
                SCRIPT.pop(0)
                continue
            SCRIPT[0] = (mode, left - 1)
            return mode
    return "ok"


def chat_whole(model):
    return {"id": "chatcmpl-fake-1", "object": "chat.completion", "created": 1700000000, "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": REPLY}, "logprobs": None,
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": INPUT_TOKENS, "completion_tokens": OUTPUT_TOKENS,
                      "total_tokens": INPUT_TOKENS + OUTPUT_TOKENS}}


def chat_events(model, include_usage):
    base = {"id": "chatcmpl-fake-1", "object": "chat.completion.chunk", "created": 1700000000, "model": model}
    events = [dict(base, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}])]
    for piece in REPLY_PIECES:
        events.append(dict(base, choices=[{"index": 0, "delta": {"content": piece}, "finish_reason": None}]))
    events.append(dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]))
    if include_usage:
        events.append(dict(base, choices=[], usage={"prompt_tokens": INPUT_TOKENS, "completion_tokens": OUTPUT_TOKENS,
                                                    "total_tokens": INPUT_TOKENS + OUTPUT_TOKENS}))
    out = [b"data: " + json.dumps(e).encode() + b"\n\n" for e in events]
    out.append(b"data: [DONE]\n\n")
    return out


def messages_whole(model):
    return {"id": "msg_fake_1", "type": "message", "role": "assistant", "model": model,
            "content": [{"type": "text", "text": REPLY}], "stop_reason": "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": INPUT_TOKENS, "output_tokens": OUTPUT_TOKENS}}


def messages_events(model):
    def event(name, data):
        return b"event: " + name.encode() + b"\ndata: " + json.dumps(data).encode() + b"\n\n"

    start = {"id": "msg_fake_1", "type": "message", "role": "assistant", "model": model, "content": [],
             "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": INPUT_TOKENS, "output_tokens": 1}}
    out = [event("message_start", {"type": "message_start", "message": start}),
           event("content_block_start", {"type": "content_block_start", "index": 0,
                                         "content_block": {"type": "text", "text": ""}}),
           event("ping", {"type": "ping"})]
    for piece in REPLY_PIECES:
        out.append(event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                 "delta": {"type": "text_delta", "text": piece}}))
    out.append(event("content_block_stop", {"type": "content_block_stop", "index": 0}))
    out.append(event("message_delta", {"type": "message_delta",
                                       "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                       "usage": {"output_tokens": OUTPUT_TOKENS}}))
    out.append(event("message_stop", {"type": "message_stop"}))
    return out


def error_body(dialect, status):
    if dialect == "messages":
        kind = {400: "invalid_request_error", 401: "authentication_error", 429: "rate_limit_error",
                529: "overloaded_error"}.get(status, "api_error")
        return {"type": "error", "error": {"type": kind, "message": f"fake upstream status {status}"}}
    return {"error": {"message": f"fake upstream status {status}", "type": "fake_error", "code": str(status)}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- plumbing -----------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        parts = urlsplit(self.path)
        entry = {"method": self.command, "path": parts.path, "query": parts.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", errors="replace")}
        with LOCK:
            REQUESTS.append(entry)
        return entry

    def whole(self, status, payload, kind="application/json", extra=()):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        if kind:
            self.send_header("Content-Type", kind)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.flush()

    def wait_for_gate(self):
        """True once the gate opens; False (counted) when the peer goes first."""
        sock = self.connection
        while not GATE.is_set():
            ready, _, _ = select.select([sock], [], [], 0.05)
            if not ready:
                continue
            try:
                if not sock.recv(1, 0x40 | 0x2):  # MSG_DONTWAIT | MSG_PEEK: EOF?
                    break
                continue
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                break
        if GATE.is_set():
            return True
        with LOCK:
            GONE[0] += 1
        self.close_connection = True
        return False

    def wait_for_peer_to_go(self):
        """Holds the connection, answering nothing, until the peer closes."""
        self.close_connection = True
        sock = self.connection
        while True:
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready:
                try:
                    if not sock.recv(1, 0x40 | 0x2):  # MSG_DONTWAIT | MSG_PEEK: EOF?
                        return
                    sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    return

    def endless_body(self):
        """A head, then body bytes until the peer goes."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        piece = b'{"pad":"' + b"x" * 65536
        try:
            while True:
                self.wfile.write(piece)
        except OSError:
            return None

    def quiet_stream(self, mode):
        """A stream head, then comment bytes (drip) or nothing (mute) until the peer goes."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        if mode == "mute":
            self.wait_for_peer_to_go()
        else:
            try:
                while True:
                    for byte in (b":", b" ", b"x", b"\n", b"\n"):
                        self.chunk(byte)
                        time.sleep(0.02)
            except OSError:
                pass
        with LOCK:
            DROPPED[mode] += 1
        return None

    def big_head(self, size, streamed):
        """A 200 head padded with `size` bytes of header lines."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream" if streamed else "application/json")
        line = "p" * 1000
        for i in range(size // 1000 + 1):
            self.send_header(f"X-Pad-{i}", line)
        self.send_header("Content-Length", "2")
        try:
            self.end_headers()
            self.wfile.write(b"{}")
        except OSError:
            pass
        return None

    # ---- the model calls ----------------------------------------------------

    def model_call(self, dialect, mode, request):
        try:
            body = json.loads(request["body"] or "{}")
        except ValueError:
            return self.whole(400, error_body(dialect, 400))
        if not isinstance(body, dict):
            return self.whole(400, error_body(dialect, 400))
        model = body.get("model") if isinstance(body.get("model"), str) else "fake-model"
        streamed = body.get("stream") is True
        delay = 0.0
        if mode.startswith("slow-"):
            delay = int(mode[5:]) / 1000.0
            time.sleep(delay)
        if mode == "hang":
            with LOCK:
                HUNG["waiting"] += 1
            self.wait_for_peer_to_go()
            with LOCK:
                HUNG["waiting"] -= 1
                HUNG["gone"] += 1
            return None
        if mode.startswith("status-"):
            status = int(mode[7:])
            return self.whole(status, error_body(dialect, status))
        if mode == "throttle" or mode.startswith("throttle-"):
            extra = [("Retry-After", mode[9:])] if mode.startswith("throttle-") else []
            return self.whole(429, error_body(dialect, 429), extra=extra)
        if mode == "endless":
            return self.endless_body()
        if mode in ("drip", "mute"):
            return self.quiet_stream(mode)
        if mode.startswith("big-head-"):
            return self.big_head(int(mode[9:]) * 1024, streamed)
        kind = None if mode == "bare" else ("text/event-stream" if streamed else "application/json")
        if not streamed:
            data = json.dumps(chat_whole(model) if dialect == "chat" else messages_whole(model)).encode()
            if mode in ("stall", "cut"):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                if mode == "stall":
                    return self.wait_for_peer_to_go()
                self.close_connection = True
                return None
            return self.whole(200, data, kind)
        if dialect == "chat":
            opts = body.get("stream_options")
            events = chat_events(model, isinstance(opts, dict) and opts.get("include_usage") is True)
        else:
            events = messages_events(model)
        if mode == "malformed":
            events = [b"this is not an event\n", b"data: {not json\n\n", b"event:\n\n"]
        self.send_response(200)
        if kind:
            self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if mode.startswith("long-event-"):
            return self.long_event(events, int(mode[len("long-event-"):]))
        for i, event in enumerate(events):
            if mode == "gate" and i == 2 and not self.wait_for_gate():
                return None
            if mode in ("stall", "cut") and i == 2:
                if mode == "stall":
                    return self.wait_for_peer_to_go()
                self.wfile.write(b"%x\r\n" % (len(event) + 10) + event)  # a chunk cut short
                self.wfile.flush()
                self.close_connection = True
                return None
            self.chunk(event)
            if delay:
                time.sleep(delay)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        return None

    def long_event(self, events, mib):
        piece = b"z" * 65536
        try:
            self.chunk(events[0])
            self.chunk(b'data: {"choices":[{"delta":{"content":"')
            for _ in range(mib * 16 if mib else 1 << 62):
                self.chunk(piece)
                with LOCK:
                    LONG["bytes"] += len(piece)
            self.chunk(b'"}}]}\n\n')
            for event in events[1:]:
                self.chunk(event)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            with LOCK:
                LONG["left"] += 1
            return None
        with LOCK:
            LONG["ended"] += 1
        return None

    def serve(self):
        parts = urlsplit(self.path)
        path = parts.path
        if path.startswith("/_fake/"):
            return self.control(path)
        mode = None
        if path.startswith("/_mode/"):
            rest = path[len("/_mode/"):]
            mode, _, tail = rest.partition("/")
            path = "/" + tail
            self.path = path + ("?" + parts.query if parts.query else "")
        request = self.record(self.read_body())
        if self.command == "POST" and path.endswith("/chat/completions"):
            return self.model_call("chat", mode or next_scripted_mode(), request)
        if self.command == "POST" and path.endswith("/messages"):
            return self.model_call("messages", mode or next_scripted_mode(), request)
        if mode == "hang":
            return self.wait_for_peer_to_go()
        if mode and mode.startswith("status-"):
            return self.whole(int(mode[7:]), request)
        return self.whole(200, request, None if mode == "bare" else "application/json")

    def control(self, path):
        body = self.read_body()
        if path == "/_fake/requests" and self.command == "GET":
            with LOCK:
                return self.whole(200, list(REQUESTS))
        if path == "/_fake/requests" and self.command == "DELETE":
            with LOCK:
                REQUESTS.clear()
            return self.whole(200, [])
        if path == "/_fake/open" and self.command == "POST":
            GATE.set()
            return self.whole(200, {"open": True})
        if path == "/_fake/hung" and self.command == "GET":
            with LOCK:
                return self.whole(200, dict(HUNG))
        if path == "/_fake/dropped" and self.command == "GET":
            with LOCK:
                return self.whole(200, dict(DROPPED))
        if path == "/_fake/gone" and self.command == "GET":
            with LOCK:
                return self.whole(200, {"gone": GONE[0]})
        if path == "/_fake/long" and self.command == "GET":
            with LOCK:
                return self.whole(200, dict(LONG))
        if path == "/_fake/script" and self.command == "POST":
            order = json.loads(body or b"{}")
            with LOCK:
                SCRIPT.append((str(order.get("mode", "ok")), int(order.get("times", 1))))
            return self.whole(200, {"queued": order})
        return self.whole(404, {"error": "unknown control path"})

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def do_PATCH(self):
        self.serve()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
