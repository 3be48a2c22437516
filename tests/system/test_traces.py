"""The trace search and the audit count on the real main listener of an
embedded-mode hub (no durable trace store): the query refusal before the
guard, the grant, the refusal texts, the local chain page and its cursor, and
the lookup of one request id."""
import json

import httpx
import pytest

from test_admin import AdminHub

TEXT = "text/plain; charset=utf-8"


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    h = AdminHub(tmp_path_factory.mktemp("traces"))
    yield h
    h.proc.kill()


def count(hub):
    r = hub.main.get("/admin/audit-count", headers=hub.auth("reader"))
    assert r.status_code == 200 and r.headers["content-type"] == TEXT
    assert r.text.endswith("\n")
    return int(r.text)


def test_audit_count_audits_its_refusals(hub):
    before = count(hub)
    r = hub.main.get("/admin/audit-count", headers=hub.auth("app"))
    assert r.status_code == 403
    assert r.content == b'{"error":"forbidden","message":"principal not authorized for admin:read"}'
    assert count(hub) == before + 1
    # The search's refusal is audited too, under the main listener's admin label.
    assert hub.main.get("/admin/traces", headers=hub.auth("app")).status_code == 403
    assert count(hub) == before + 2


@pytest.mark.parametrize("query,status,body", [
    ("status=abc", 400, "Failed to deserialize query string: invalid digit found in `status`"),
    ("limit=1&limit=2", 400, "Failed to deserialize query string: duplicate field `limit`"),
    ("from=yesterday", 400, 'invalid `from`: "yesterday"; expected RFC 3339\n'),
    ("to=2026-12-14T10:00:00", 400, 'invalid `to`: "2026-12-14T10:00:00"; expected RFC 3339\n'),
    ("cursor=abc", 400, "invalid `cursor`: cursor is not hex: hex text has odd length\n"),
])
def test_refusals(hub, query, status, body):
    r = hub.main.get("/admin/traces?" + query, headers=hub.auth("reader"))
    assert (r.status_code, r.text, r.headers["content-type"]) == (status, body, TEXT)


def test_query_refusal_comes_before_the_guard(hub):
    r = hub.main.get("/admin/traces?status=abc")
    assert r.status_code == 400 and r.text.startswith("Failed to deserialize query string")
    assert hub.main.get("/admin/traces").status_code == 401


def test_local_chain_pages(hub):
    # AuthFailure events, one address each: the refusals of one address are
    # coalesced into one event a second.
    for source in ["127.0.0.1", "127.0.0.2", "127.0.0.3"]:
        with httpx.Client(base_url=f"http://{hub.main_addr}", timeout=30,
                          transport=httpx.HTTPTransport(local_address=source)) as client:
            client.get("/admin/audit-count", headers=hub.auth("app"))
    r = hub.main.get("/admin/traces?all_events=true&kind=AuthFailure&limit=2", headers=hub.auth("reader"))
    assert r.status_code == 200 and r.headers["content-type"] == "application/json"
    assert list(json.loads(r.text)) == ["events", "scanned", "truncated", "next_cursor", "coverage"]
    page = r.json()
    assert [e["kind"] for e in page["events"]] == ["AuthFailure", "AuthFailure"]
    assert page["events"][0]["seq"] > page["events"][1]["seq"]
    coverage = page["coverage"]
    assert coverage["store"] == "local-redb" and coverage["partial"] is False
    assert coverage["note"].startswith("Searched this node's audit chain.")
    assert "chains" not in coverage and "durable_error" not in coverage
    following = hub.main.get("/admin/traces", params={"all_events": "true", "kind": "AuthFailure", "limit": "1",
                                                      "cursor": page["next_cursor"]}, headers=hub.auth("reader"))
    assert following.status_code == 200
    assert following.json()["events"][0]["seq"] < page["events"][1]["seq"]
    # Without all_events only timed events match: sign-in refusals carry no latency.
    assert hub.main.get("/admin/traces?kind=AuthFailure", headers=hub.auth("reader")).json()["events"] == []


def test_lookup_by_request_id(hub):
    hub.main.get("/admin/audit-count", headers=hub.auth("app"))
    newest = hub.main.get("/admin/traces?all_events=true&kind=AuthFailure&limit=1", headers=hub.auth("reader"))
    event = newest.json()["events"][0]
    r = hub.main.get(f"/admin/traces/{event['request_id']}", headers=hub.auth("reader"))
    assert r.status_code == 200 and r.headers["content-type"] == "application/json"
    assert list(json.loads(r.text)) == ["chain_epoch", "coverage", "events", "hub_id"]
    answer = r.json()
    assert event in answer["events"]
    assert all(e["request_id"] == event["request_id"] for e in answer["events"])
    coverage = answer["coverage"]
    assert list(coverage) == sorted(coverage) and coverage["store"] == "local-redb"
    assert list(answer["events"][0]) == sorted(answer["events"][0])

    missing = hub.main.get("/admin/traces/" + "0" * 31 + "f", headers=hub.auth("reader"))
    assert missing.status_code == 404
    assert list(json.loads(missing.text)) == ["coverage", "error"]
    assert missing.json()["error"] == "no events for request_id in the chain searched"
    assert hub.main.get(f"/admin/traces/{event['request_id']}").status_code == 401
    assert hub.main.get("/admin/traces/x?hub_id=a&hub_id=b").text == \
        "Failed to deserialize query string: duplicate field `hub_id`"
