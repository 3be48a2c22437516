"""A loopback fake of the two services behind the load-balancer views: an
S3 bucket (ListObjectsV2 and GetObject, path-style "/bucket/key") and
CloudWatch's GetMetricData (AWS JSON 1.0, POST /).

Started as a program: `python3 alb_fake.py [--access-key ID --secret-key KEY]`
prints "PORT <n>" on its first line and serves until killed. Every request
must carry a valid SigV4 signature made with the given key pair (service
"s3", canonical URI encoded once, or "monitoring"), checked here with a
signer of its own; a bad one is answered 403 SignatureDoesNotMatch.

Test knobs, unsigned, under /_fake/:
  POST /_fake/object   {"key": ..., "base64": ...}      stores an object
  POST /_fake/page     {"size": n}                       keys per listing page
  POST /_fake/metrics  {"status": 200, "body": "..."}    the GetMetricData answer
  POST /_fake/fail     {"match": "text in the path", "status": 500, "body": "..."}
  GET  /_fake/requests the signed requests, in order: [{"method", "path", "query"}]
"""
import argparse
import base64
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from sigv4_check import signature_ok

LOCK = threading.Lock()
OBJECTS = {}
PAGE = {"size": 1000}
METRICS = {"status": 200, "body": '{"MetricDataResults":[]}'}
FAILS = []
REQUESTS = []
KEYS = {}


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, data, content_type="application/xml"):
        if isinstance(data, str):
            data = data.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n else b""

    def knob(self, body):
        path = self.path[len("/_fake/"):]
        with LOCK:
            if path == "requests":
                return self.answer(200, json.dumps(REQUESTS), "application/json")
            doc = json.loads(body or b"{}")
            if path == "object":
                OBJECTS[doc["key"]] = base64.b64decode(doc["base64"])
            elif path == "page":
                PAGE["size"] = doc["size"]
            elif path == "metrics":
                METRICS.update(doc)
            elif path == "fail":
                FAILS.append(doc)
            else:
                return self.answer(404, "no such knob")
        return self.answer(200, "{}", "application/json")

    def handle_any(self):
        body = self.body()
        if self.path.startswith("/_fake/"):
            return self.knob(body)
        if not signature_ok(self, body, KEYS, ("s3", "monitoring")):
            return self.answer(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>")
        path, _, query = self.path.partition("?")
        with LOCK:
            REQUESTS.append({"method": self.command, "path": urllib.parse.unquote(path), "query": query})
            for f in FAILS:
                if f["match"] in urllib.parse.unquote(self.path):
                    return self.answer(f.get("status", 500), f.get("body", "<Error><Code>InternalError</Code></Error>"))
        if self.command == "POST":
            if self.headers.get("x-amz-target") != "GraniteServiceVersion20100801.GetMetricData":
                return self.answer(400, '{"__type":"UnknownOperationException"}', "application/x-amz-json-1.0")
            return self.answer(METRICS["status"], METRICS["body"], "application/x-amz-json-1.0")
        segments = urllib.parse.unquote(path).lstrip("/").split("/", 1)
        if len(segments) == 2 and segments[1]:
            with LOCK:
                data = OBJECTS.get(segments[1])
            if data is None:
                return self.answer(404, "<Error><Code>NoSuchKey</Code></Error>")
            return self.answer(200, data, "application/octet-stream")
        return self.list_objects(dict(urllib.parse.parse_qsl(query, keep_blank_values=True)))

    def list_objects(self, params):
        prefix = params.get("prefix", "")
        delimiter = params.get("delimiter")
        start = int(params.get("continuation-token", "0") or "0")
        with LOCK:
            keys = sorted(k for k in OBJECTS if k.startswith(prefix))
            size = min(PAGE["size"], int(params.get("max-keys", "1000")))
        contents, prefixes = [], []
        for k in keys:
            rest = k[len(prefix):]
            if delimiter and delimiter in rest:
                p = prefix + rest.split(delimiter, 1)[0] + delimiter
                if p not in prefixes:
                    prefixes.append(p)
            else:
                contents.append(k)
        page = contents[start:start + size]
        truncated = start + size < len(contents)
        xml = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>",
               f"<Prefix>{xml_escape(prefix)}</Prefix><KeyCount>{len(page)}</KeyCount>",
               f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
        if truncated:
            xml.append(f"<NextContinuationToken>{start + size}</NextContinuationToken>")
        for k in page:
            xml.append(f"<Contents><Key>{xml_escape(k)}</Key><Size>{len(OBJECTS[k])}</Size></Contents>")
        for p in prefixes:
            xml.append(f"<CommonPrefixes><Prefix>{xml_escape(p)}</Prefix></CommonPrefixes>")
        xml.append("</ListBucketResult>")
        return self.answer(200, "".join(xml))

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--access-key", default="AKIDFAKE")
    parser.add_argument("--secret-key", default="fake-secret-key")
    args = parser.parse_args()
    KEYS["access"], KEYS["secret"] = args.access_key, args.secret_key
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
