"""A loopback fake of an S3-compatible object store, path-style
(/{bucket}/{key}), run in the test's own process: S3Fake(access, secret)
serves on a free port until stop().

Every request must carry a SigV4 signature (service "s3") made with the
given key pair and an x-amz-content-sha256 that is the body's digest;
anything else is answered 403 SignatureDoesNotMatch and counted in
`bad_signatures`. Operations: GetObject, PutObject, DeleteObject,
ListObjectsV2 (two keys a page, with continuation tokens),
CreateMultipartUpload, UploadPart, CompleteMultipartUpload,
AbortMultipartUpload. `requests` records (method, path, query) in order;
`fail` maps an operation name to a status it answers once."""
import hashlib
import hmac
import threading
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape


def _canonical_query(query):
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    enc = lambda s: urllib.parse.quote(s, safe="-_.~")  # noqa: E731
    return "&".join(f"{enc(k)}={enc(v)}" for k, v in sorted(pairs))


class S3Fake:
    PAGE = 2

    def __init__(self, access="AKIDFAKE", secret="fake-secret", bucket="bundles-bucket"):
        self.access, self.secret, self.bucket = access, secret, bucket
        self.objects = {}
        self.uploads = {}
        self.requests = []
        self.fail = {}
        self.bad_signatures = 0
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def error(self, status, code):
                self.reply(status, f"<Error><Code>{code}</Code><Message>{code} here</Message></Error>".encode())

            def signed(self, body):
                auth = self.headers.get("Authorization", "")
                if not auth.startswith("AWS4-HMAC-SHA256 "):
                    return False
                parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
                akid, date, region, service, term = parts["Credential"].split("/")
                if akid != fake.access or service != "s3" or term != "aws4_request":
                    return False
                if self.headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
                    return False
                names = parts["SignedHeaders"].split(";")
                if not {"host", "x-amz-date", "x-amz-content-sha256"} <= set(names):
                    return False
                headers = "".join(f"{n}:{' '.join(self.headers.get(n, '').split())}\n" for n in names)
                path, _, query = self.path.partition("?")
                canonical = "\n".join([self.command, path, _canonical_query(query), headers, ";".join(names),
                                       self.headers["x-amz-content-sha256"]])
                scope = f"{date}/{region}/s3/aws4_request"
                to_sign = "\n".join(["AWS4-HMAC-SHA256", self.headers.get("x-amz-date", ""), scope,
                                     hashlib.sha256(canonical.encode()).hexdigest()])
                key = ("AWS4" + fake.secret).encode()
                for part in (date, region, "s3", "aws4_request"):
                    key = hmac.new(key, part.encode(), hashlib.sha256).digest()
                return hmac.compare_digest(hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest(),
                                           parts["Signature"])

            def handle_any(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path, _, query = self.path.partition("?")
                params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
                if not self.signed(body):
                    with fake.lock:
                        fake.bad_signatures += 1
                    return self.error(403, "SignatureDoesNotMatch")
                segments = path.lstrip("/").split("/", 1)
                if segments[0] != fake.bucket:
                    return self.error(404, "NoSuchBucket")
                key = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
                op = self.operation(key, params)
                with fake.lock:
                    fake.requests.append((self.command, key, op))
                    status = fake.fail.pop(op, None)
                if status:
                    return self.error(status, "InjectedFailure")
                with fake.lock:
                    getattr(self, "op_" + op)(key, params, body)

            do_GET = do_PUT = do_POST = do_DELETE = handle_any

            def operation(self, key, params):
                if self.command == "GET":
                    return "list" if not key else "get"
                if self.command == "PUT":
                    return "part" if "partNumber" in params else "put"
                if self.command == "POST":
                    return "create" if "uploads" in params else "complete"
                return "abort" if "uploadId" in params else "delete"

            def op_get(self, key, params, body):
                if key not in fake.objects:
                    return self.error(404, "NoSuchKey")
                self.reply(200, fake.objects[key])

            def op_put(self, key, params, body):
                fake.objects[key] = body
                self.reply(200, headers=[("ETag", '"%s"' % hashlib.md5(body).hexdigest())])

            def op_delete(self, key, params, body):
                fake.objects.pop(key, None)
                self.reply(204)

            def op_list(self, key, params, body):
                prefix = params.get("prefix", "")
                keys = sorted(k for k in fake.objects if k.startswith(prefix))
                start = int(params.get("continuation-token", "0"))
                page = keys[start:start + fake.PAGE]
                more = start + fake.PAGE < len(keys)
                items = "".join(f"<Contents><Key>{escape(k)}</Key><Size>{len(fake.objects[k])}</Size></Contents>"
                                for k in page)
                tail = f"<NextContinuationToken>{start + fake.PAGE}</NextContinuationToken>" if more else ""
                xml = (f"<ListBucketResult><IsTruncated>{'true' if more else 'false'}</IsTruncated>{items}{tail}"
                       "</ListBucketResult>")
                self.reply(200, xml.encode())

            def op_create(self, key, params, body):
                upload = uuid.uuid4().hex
                fake.uploads[upload] = (key, {})
                self.reply(200, f"<InitiateMultipartUploadResult><UploadId>{upload}</UploadId>"
                                "</InitiateMultipartUploadResult>".encode())

            def op_part(self, key, params, body):
                if params["uploadId"] not in fake.uploads:
                    return self.error(404, "NoSuchUpload")
                etag = '"%s"' % hashlib.md5(body).hexdigest()
                fake.uploads[params["uploadId"]][1][int(params["partNumber"])] = (etag, body)
                self.reply(200, headers=[("ETag", etag)])

            def op_complete(self, key, params, body):
                target, parts = fake.uploads.pop(params["uploadId"])
                fake.objects[target] = b"".join(parts[n][1] for n in sorted(parts))
                self.reply(200, b"<CompleteMultipartUploadResult></CompleteMultipartUploadResult>")

            def op_abort(self, key, params, body):
                fake.uploads.pop(params["uploadId"], None)
                self.reply(204)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def ops(self):
        with self.lock:
            return [op for _, _, op in self.requests]

    def stop(self):
        self.server.shutdown()
