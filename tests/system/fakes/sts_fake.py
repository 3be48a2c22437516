"""A loopback fake of the AWS security token service (web identity) and of
the single sign-on portal's role credentials.

`python3 sts_fake.py` prints "PORT <n>". It serves:
  POST /   (form) Action=AssumeRoleWithWebIdentity, Version=2011-06-15,
           RoleArn, RoleSessionName, WebIdentityToken "web-identity-token"
           -> the XML answer with temporary credentials; another token gets
           400 InvalidIdentityToken
  GET /federation/credentials?account_id=..&role_name=..
           (x-amz-sso_bearer_token "sso-access-token")
           -> {"roleCredentials": {...}} with the expiration in milliseconds;
           another token gets 401 UnauthorizedException
Credentials are AKIDFAKE / fake-secret-key (as the Secrets Manager fake
checks) with the session tokens "sts-session-token" and "sso-session-token",
expiring in an hour. GET /_fake/requests lists what was asked, in order:
{"method", "path", "query" or "form", "headers"}.
"""
import datetime
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LOCK = threading.Lock()
REQUESTS = []
WEB_IDENTITY_TOKEN = "web-identity-token"
SSO_TOKEN = "sso-access-token"


def one(values):
    return {k: v[0] for k, v in values.items()}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, text, kind):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, **extra):
        with LOCK:
            REQUESTS.append({"method": self.command, "path": urlparse(self.path).path,
                             "headers": {k.lower(): v for k, v in self.headers.items()}, **extra})

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/_fake/requests":
            with LOCK:
                return self.answer(200, json.dumps(REQUESTS), "application/json")
        query = one(parse_qs(url.query))
        self.record(query=query)
        if url.path != "/federation/credentials":
            return self.answer(404, "{}", "application/json")
        if self.headers.get("x-amz-sso_bearer_token") != SSO_TOKEN:
            self.send_response(401)
            data = b'{"message":"Session token not found or invalid"}'
            self.send_header("x-amzn-ErrorType", "UnauthorizedException")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            return self.wfile.write(data)
        expires = int((time.time() + 3600) * 1000)
        body = {"roleCredentials": {"accessKeyId": "AKIDFAKE", "secretAccessKey": "fake-secret-key",
                                    "sessionToken": "sso-session-token", "expiration": expires}}
        self.answer(200, json.dumps(body), "application/json")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        form = one(parse_qs(self.rfile.read(n).decode()))
        self.record(form=form)
        if form.get("Action") != "AssumeRoleWithWebIdentity" or form.get("Version") != "2011-06-15":
            return self.answer(400, "<ErrorResponse><Error><Code>InvalidAction</Code></Error></ErrorResponse>",
                               "text/xml")
        if form.get("WebIdentityToken") != WEB_IDENTITY_TOKEN:
            return self.answer(400, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                                    "<Message>bad token</Message></Error></ErrorResponse>", "text/xml")
        expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
        xml = ("<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
               "<AssumeRoleWithWebIdentityResult>"
               f"<SubjectFromWebIdentityToken>system:serviceaccount:ns:hub</SubjectFromWebIdentityToken>"
               "<Credentials><AccessKeyId>AKIDFAKE</AccessKeyId><SecretAccessKey>fake-secret-key</SecretAccessKey>"
               f"<SessionToken>sts-session-token</SessionToken><Expiration>{expires}</Expiration></Credentials>"
               "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>")
        self.answer(200, xml, "text/xml")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
