"""The local administrator's sign-in page, sign-in and password change
against the real binary, driven by an HTTP client that sends exactly what
the page's script sends: POST /admin/login and POST /admin/password with
`content-type: application/json` and the page's JSON bodies, reading the
status and the `result` and `token` members."""
import json
import os
import re
import stat

import httpx
import pytest

from test_ingress import Hub

LOCAL_ADMIN = "\n[local_admin]\nenabled = true\n"
PASSWORD_LINE = re.compile(r"Password: ([0-9a-f]{32})")


@pytest.fixture
def admin_hub(bin_dir, tmp_path):
    h = Hub(bin_dir, tmp_path, extra=LOCAL_ADMIN)
    assert h.addr, h.output()
    yield h
    h.stop()


class Page:
    """What the sign-in page's script does, request for request."""

    def __init__(self, addr):
        self.client = httpx.Client(base_url=f"http://{addr}", timeout=60)
        self.change_token = None  # the page keeps a change token in a variable only
        self.stored = {}          # the page's local storage
        self.error = ""
        self.location = "/admin/login"

    def post(self, path, body):
        return self.client.post(path, headers={"content-type": "application/json"}, content=json.dumps(body))

    def sign_in(self, username, password):
        self.error = ""
        r = self.post("/admin/login", {"username": username, "password": password})
        if r.status_code == 401:
            self.error = "Invalid username or password."
        elif not 200 <= r.status_code <= 299:
            self.error = f"Sign-in failed ({r.status_code})."
        else:
            data = r.json()
            if data.get("result") == "must_change" and data.get("token"):
                self.change_token = data["token"]
            elif data.get("result") == "session" and data.get("token"):
                self.finish(data["token"])
            else:
                self.error = "Unexpected server response."
        return r

    def set_password(self, fresh, confirmed):
        self.error = ""
        if len(fresh) < 8:
            self.error = "Password must be at least 8 characters."
            return None
        if fresh != confirmed:
            self.error = "Passwords do not match."
            return None
        r = self.post("/admin/password", {"token": self.change_token, "new_password": fresh})
        if r.status_code == 401:
            self.error = "Session expired — sign in again."
        elif r.status_code == 400:
            self.error = "Password too short (minimum 8 characters)."
        elif not 200 <= r.status_code <= 299:
            self.error = f"Could not set password ({r.status_code})."
        elif r.json().get("token"):
            self.finish(r.json()["token"])
        else:
            self.error = "Unexpected server response."
        return r

    def finish(self, token):
        self.stored["zelm_admin_token"] = token
        self.location = "/admin/console"


def initial_password(hub):
    m = PASSWORD_LINE.search(hub.err.read_text())
    assert m, hub.output()
    return m.group(1)


def test_first_sign_in_sets_the_password_and_opens_the_console(admin_hub, tmp_path):
    auth_file = tmp_path / "data" / "admin-auth.json"
    assert stat.S_IMODE(os.stat(auth_file).st_mode) == 0o600
    assert not (tmp_path / "data" / "admin-auth.json.tmp").exists()
    assert "initial credentials" in admin_hub.output()
    password = initial_password(admin_hub)
    assert password not in admin_hub.log.read_text(), "the password never reaches the log"

    page = Page(admin_hub.addr)
    r = page.client.get("/admin/login")
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/html; charset=utf-8"
    assert r.headers["x-frame-options"] == "DENY"
    assert r.headers["content-security-policy"] == "frame-ancestors 'none'"
    assert "set-cookie" not in r.headers and "cache-control" not in r.headers
    assert "<title>Zelm — Admin sign in</title>" in r.text
    # The page's own requests are the ones this test sends.
    assert "fetch(path" in r.text and '"/admin/login"' in r.text and '"/admin/password"' in r.text

    page.sign_in("admin", "wrong password")
    assert page.error == "Invalid username or password."
    r = page.sign_in("admin", password)
    assert r.status_code == 200 and r.headers["content-type"] == "application/json"
    assert list(r.json()) == ["result", "token"] and r.json()["result"] == "must_change"
    assert page.change_token.startswith("zsess.change.")
    assert page.stored == {}, "a change token never reaches storage"
    assert "set-cookie" not in r.headers

    assert page.set_password("short", "short") is None
    assert page.error == "Password must be at least 8 characters."
    assert page.set_password("long enough", "long enougH") is None
    assert page.error == "Passwords do not match."
    r = page.set_password("a new password", "a new password")
    assert r.status_code == 200, r.text
    assert r.json()["result"] == "session"
    assert page.location == "/admin/console"
    assert page.stored["zelm_admin_token"].startswith("zsess.full.")

    # The old change token is dead; the stored record changed on disk.
    dead = Page(admin_hub.addr)
    dead.change_token = page.change_token
    dead.set_password("another password", "another password")
    assert dead.error == "Session expired — sign in again."
    record = json.loads(auth_file.read_text())
    assert list(record) == ["username", "password_hash", "must_change", "session_secret_hex"]
    assert record["must_change"] is False
    assert stat.S_IMODE(os.stat(auth_file).st_mode) == 0o600

    again = Page(admin_hub.addr)
    again.sign_in("admin", password)
    assert again.error == "Invalid username or password."
    again.sign_in("admin", "a new password")
    assert again.location == "/admin/console" and again.error == ""


def test_the_eleventh_attempt_is_refused(admin_hub):
    page = Page(admin_hub.addr)
    for _ in range(10):
        page.sign_in("admin", "guess")
        assert page.error == "Invalid username or password."
    r = page.sign_in("admin", initial_password(admin_hub))
    assert (r.status_code, r.text) == (429, "too many attempts\n")
    assert page.error == "Sign-in failed (429)."


def test_bodies_are_json_whatever_their_content_type(admin_hub):
    client = httpx.Client(base_url=f"http://{admin_hub.addr}", timeout=60)
    body = json.dumps({"username": "admin", "password": initial_password(admin_hub)})
    r = client.post("/admin/login", headers={"content-type": "text/plain; charset=utf-8"}, content=body)
    assert r.status_code == 200 and r.json()["result"] == "must_change"
    r = client.post("/admin/login", content=b"")
    assert r.status_code == 400 and r.text.startswith("invalid JSON: ") and r.text.endswith("\n")
    r = client.post("/admin/password", content=json.dumps({"token": "zsess.full.1.2.3", "new_password": "12345678"}))
    assert (r.status_code, r.text) == (401, '{"error":"session invalid or expired"}')


def test_a_full_session_needs_the_current_password_and_signing_out_ends_every_session(admin_hub):
    client = httpx.Client(base_url=f"http://{admin_hub.addr}", timeout=60)
    r = client.post("/admin/login", json={"username": "admin", "password": initial_password(admin_hub)})
    r = client.post("/admin/password", json={"token": r.json()["token"], "new_password": "first new password"})
    assert r.status_code == 200, r.text
    full = r.json()["token"]
    # A stolen full session alone cannot set a new password.
    r = client.post("/admin/password", json={"token": full, "new_password": "stolen password"})
    assert (r.status_code, r.text) == (
        400, '{"error":"current_password is required to change the password of a full session"}')
    r = client.post("/admin/password", json={"token": full, "current_password": "wrong password",
                                             "new_password": "stolen password"})
    assert (r.status_code, r.text) == (401, '{"error":"invalid credentials"}')
    other = client.post("/admin/login", json={"username": "admin", "password": "first new password"}).json()["token"]
    r = client.post("/admin/logout", json={"token": full})
    assert (r.status_code, r.text) == (200, '{"result":"signed_out"}')
    # Both sessions are dead (10 attempts a minute per client: this test makes 9).
    for token in (full, other):
        r = client.post("/admin/logout", json={"token": token})
        assert (r.status_code, r.text) == (401, '{"error":"session invalid or expired"}')
    r = client.post("/admin/login", json={"username": "admin", "password": "first new password"})
    assert r.json()["result"] == "session", r.text


def test_a_restart_keeps_the_file_and_warns_while_it_is_initial(bin_dir, tmp_path):
    first = Hub(bin_dir, tmp_path, extra=LOCAL_ADMIN)
    assert first.addr, first.output()
    first.stop()
    before = (tmp_path / "data" / "admin-auth.json").read_text()
    second = Hub(bin_dir, tmp_path, extra=LOCAL_ADMIN)
    try:
        assert second.addr, second.output()
        assert (tmp_path / "data" / "admin-auth.json").read_text() == before
        assert "local administrator login is active with its initial credentials" in second.output()
    finally:
        second.stop()


@pytest.mark.parametrize("content", [None, "", "{not json"])
def test_without_usable_credentials_the_routes_are_not_found(bin_dir, tmp_path, content):
    (tmp_path / "data").mkdir()
    extra = ""
    if content is not None:
        (tmp_path / "data" / "admin-auth.json").write_text(content)
        extra = LOCAL_ADMIN
    h = Hub(bin_dir, tmp_path, extra=extra)
    try:
        assert h.addr, h.output()
        client = httpx.Client(base_url=f"http://{h.addr}", timeout=60)
        for method, path in (("GET", "/admin/login"), ("POST", "/admin/login"), ("POST", "/admin/password"),
                             ("POST", "/admin/logout")):
            r = client.request(method, path, content=b"{}")
            assert (r.status_code, r.text) == (404, "not found\n"), (method, path)
            assert r.headers["content-type"] == "text/plain; charset=utf-8"
        if content is None:
            assert not (tmp_path / "data" / "admin-auth.json").exists(), "disabled: the file is never created"
        else:
            assert "local login DISABLED" in h.output()
    finally:
        h.stop()
