"""An independent check of AWS Signature Version 4 header signatures, for
the loopback fakes of AWS services."""
import hashlib
import hmac
import urllib.parse


def aws_encode(text, keep_slash):
    return urllib.parse.quote(text, safe="-._~" + ("/" if keep_slash else ""))


def canonical_query(query):
    items = []
    for part in query.split("&") if query else []:
        key, _, value = part.partition("=")
        items.append((aws_encode(urllib.parse.unquote(key), False), aws_encode(urllib.parse.unquote(value), False)))
    return "&".join(f"{k}={v}" for k, v in sorted(items))


def signature_ok(handler, body, keys, services, sort_query=True):
    """True when the request `handler` holds (with `body`) is signed with
    keys["access"] / keys["secret"] for one of `services`. The canonical URI
    of "s3" is the path as sent and its payload hash the x-amz-content-sha256
    header; other services encode the path once more and hash the body."""
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    akid, date, region, service, term = parts["Credential"].split("/")
    if akid != keys["access"] or service not in services or term != "aws4_request":
        return False
    names = parts["SignedHeaders"].split(";")
    if "host" not in names or "x-amz-date" not in names or "authorization" in names:
        return False
    canonical_headers = "".join(f"{n}:{' '.join(handler.headers.get(n, '').split())}\n" for n in names)
    path, _, query = handler.path.partition("?")
    if service == "s3":
        payload = handler.headers.get("x-amz-content-sha256", "")
        if payload != hashlib.sha256(body).hexdigest():
            return False
        uri = path
    else:
        payload = hashlib.sha256(body).hexdigest()
        uri = aws_encode(path, True)
    canonical = "\n".join([handler.command, uri, canonical_query(query) if sort_query else query, canonical_headers,
                           ";".join(names), payload])
    amz_date = handler.headers.get("x-amz-date", "")
    scope = f"{date}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + keys["secret"]).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, parts["Signature"])
