"""The audit chain mirrored into the durable trace store on a real
PostgreSQL: two hubs on one database, restarts, SIGKILL, a registration that
fails at start and succeeds on retry, the drain at shutdown, and the database
stopped and started again under a running hub. Audit events
are made by local administrator sign-ins (each one appends an event)."""
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

import httpx
import pytest

from conftest import HUB, MINIMAL_HUB_CONFIG, free_port, write_hub_config

pytestmark = pytest.mark.skipif("ZELM_TEST_DATABASE_URL" not in os.environ, reason="needs scripts/with-postgres")

PASSWORD = re.compile(r"Password: ([0-9a-f]{32})")


def psql(url, sql):
    done = subprocess.run(["psql", url, "-At", "-q", "-c", sql], check=True, capture_output=True, text=True)
    return done.stdout.strip()


@pytest.fixture
def database():
    admin = os.environ["ZELM_TEST_DATABASE_URL"]
    name = "zelm_mirror_" + secrets.token_hex(6)
    psql(admin, f"CREATE DATABASE {name}")
    parts = urllib.parse.urlsplit(admin)
    yield urllib.parse.urlunsplit(parts._replace(path="/" + name))
    subprocess.run(["psql", admin, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], capture_output=True)


class MirroredHub:
    """One hub in shared-database mode with local sign-in on; its JSON log is
    the readiness signal and its standard error holds the initial password."""

    def __init__(self, directory, url, policy="", admin=False):
        self.dir = directory
        self.admin = admin
        base = MINIMAL_HUB_CONFIG.replace("[auth]\n", f'[auth]\ndatabase_url = "{url}"\n')
        if admin:
            base = base.replace('bind = "127.0.0.1:0"\n', 'bind = "127.0.0.1:0"\nadmin_bind = "127.0.0.1:0"\n', 1)
        self.config = write_hub_config(directory, "\n[local_admin]\nenabled = true\n", base=base)
        (directory / "policy.toml").write_text(policy)
        (directory / "data").mkdir(exist_ok=True)  # the credential file's directory; no embedded store makes it
        self.log_file = directory / "logs" / "hub.log"
        self.err = directory / "stderr.log"
        self.password = None
        self.start()

    def start(self):
        self.offset = self.log_file.stat().st_size if self.log_file.exists() else 0
        self.proc = subprocess.Popen([str(HUB), "--config", str(self.config)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(self.err, "a"))
        bound = self.wait_for("ingress listener bound")
        self.addr = bound["fields"]["addr"]
        if self.admin:
            self.admin_addr = self.wait_for("admin listener up")["fields"]["addr"]
        found = PASSWORD.search(self.err.read_text())
        if found:
            self.password = found.group(1)

    def events(self):
        if not self.log_file.exists():
            return []
        with open(self.log_file, "rb") as f:
            f.seek(self.offset)
            lines = f.read().split(b"\n")[:-1]
        return [json.loads(line) for line in lines if line.strip()]

    def messages(self):
        return [e["fields"].get("message") for e in self.events()]

    def wait_for(self, message, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.events():
                if event["fields"].get("message") == message:
                    return event
            assert self.proc.poll() is None, f"hub exited before {message!r}:\n{self.err.read_text()}"
            time.sleep(0.05)  # polling interval, not synchronisation
        pytest.fail(f"no {message!r} within {timeout} s")

    def sign_in(self, times):
        for _ in range(times):
            r = httpx.post(f"http://{self.addr}/admin/login", json={"username": "admin", "password": self.password},
                           timeout=30)
            assert r.status_code == 200, r.text

    def session(self):
        """Changes the initial password; answers a full session's token."""
        first = httpx.post(f"http://{self.addr}/admin/login", json={"username": "admin", "password": self.password},
                           timeout=30)
        assert first.status_code == 200 and first.json()["result"] == "must_change", first.text
        self.password = secrets.token_hex(8)
        changed = httpx.post(f"http://{self.addr}/admin/password",
                             json={"token": first.json()["token"], "new_password": self.password}, timeout=30)
        assert changed.status_code == 200, changed.text
        return changed.json()["token"]

    def stop(self, number=signal.SIGTERM):
        self.proc.send_signal(number)
        return self.proc.wait(timeout=60)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def hubs(tmp_path):
    started = []
    yield lambda name, url, **options: started.append(MirroredHub(tmp_path / name, url, **options)) or started[-1]
    for hub in started:
        hub.kill()


def mirrored_seqs(url, hub_id):
    text = psql(url, f"SELECT seq FROM audit_trace_events WHERE hub_id = '{hub_id}' ORDER BY seq")
    return [int(line) for line in text.splitlines()]


def hub_id(hub):
    return hub.wait_for("hub identity")["fields"]["hub_id"]


def test_two_hubs_mirror_every_event_and_drain_at_shutdown(hubs, database):
    first = hubs("a", database)
    second = hubs("b", database)
    registered = first.wait_for("audit chain epoch registered")["fields"]
    assert registered["store"] == "postgres" and registered["replayed"] == 0
    first.sign_in(3)
    second.sign_in(2)
    for hub in (first, second):
        assert hub.stop() == 0
        messages = hub.messages()
        assert messages.index("audit mirror drained on shutdown") < messages.index("zelm-hub stopped")
        assert hub.wait_for("audit mirror drained on shutdown")["fields"]["drained"] is True
    assert mirrored_seqs(database, hub_id(first)) == [1, 2, 3]
    assert mirrored_seqs(database, hub_id(second)) == [1, 2]
    chains = psql(database, "SELECT hub_id, mirrored_last_seq, ended_ms IS NOT NULL FROM audit_trace_chains "
                            "ORDER BY mirrored_last_seq")
    assert chains.splitlines() == [f"{hub_id(second)}|2|t", f"{hub_id(first)}|3|t"]
    stored = psql(database, f"SELECT event_json FROM audit_trace_events WHERE hub_id = '{hub_id(first)}' AND seq = 1")
    assert stored.startswith('{"seq":1,')


def test_a_killed_hub_catches_up_on_restart(hubs, database):
    hub = hubs("k", database)
    hub.wait_for("audit chain epoch registered")
    hub.sign_in(2)
    hub.stop(signal.SIGKILL)
    ident = hub_id(hub)
    hub.start()
    assert hub.wait_for("audit chain epoch registered")["fields"]["replayed"] == 2
    hub.sign_in(1)
    assert hub.stop() == 0
    assert mirrored_seqs(database, ident) == [1, 2, 3]


def test_a_failed_registration_is_retried_and_the_history_replayed(hubs, database):
    # A table of that name the store cannot use makes the first registration fail.
    psql(database, "CREATE TABLE audit_trace_chains (unrelated INTEGER)")
    hub = hubs("r", database)
    failed = hub.wait_for("audit chain epoch registration failed; this task is local-only until the background retry "
                          "succeeds, and /admin/traces + /admin/status say so")
    assert failed["level"] == "ERROR" and failed["fields"]["store"] == "postgres"
    hub.sign_in(1)  # committed while local-only
    psql(database, "DROP TABLE audit_trace_chains")
    assert hub.wait_for("audit chain epoch registered", timeout=30)["fields"]["replayed"] == 1
    assert hub.stop() == 0
    assert mirrored_seqs(database, hub_id(hub)) == [1]


def test_the_embedded_mode_has_no_mirror(hubs, tmp_path):
    config = write_hub_config(tmp_path / "e")
    proc = subprocess.Popen([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = tmp_path / "e" / "logs" / "hub.log"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and "zelm-hub starting" not in (log.read_text() if log.exists() else ""):
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == 0
    text = log.read_text()
    assert "zelm-hub stopped" in text
    assert "audit mirror" not in text and "audit chain epoch registered" not in text


# ---- the database stopped and started again under a running hub -------------

PGBIN = "/usr/lib/postgresql/15/bin"
BATCH_FAILED = "audit mirror: batch write failed"


class OwnPostgres:
    """A PostgreSQL cluster of this test alone (the shared one of
    scripts/with-postgres must not be stopped), on a free loopback port that
    stays the same across a stop and a start."""

    def __init__(self):
        # The server runs as the postgres user when the tests run as root; a
        # fresh directory under the temporary root is one it can reach.
        self.dir = tempfile.mkdtemp(prefix="zelm-pg-outage-")
        self.port = free_port()
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        self.run([f"{PGBIN}/initdb", "-D", f"{self.dir}/data", "-U", "postgres", "-A", "trust", "--no-sync"])
        self.start()
        self.run([f"{PGBIN}/createdb", "-h", self.dir, "-p", str(self.port), "-U", "postgres", "outage"])
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/outage"

    def run(self, argv):
        if os.geteuid() == 0:
            argv = ["su", "postgres", "-s", "/bin/sh", "-c", shlex.join(argv)]
        subprocess.run(argv, check=True, capture_output=True, timeout=120)

    def start(self):
        options = f"-k {self.dir} -p {self.port} -c listen_addresses=127.0.0.1 -c fsync=off"
        self.run([f"{PGBIN}/pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/server.log", "-w", "-o", options,
                  "start"])

    def stop(self, mode="fast"):
        self.run([f"{PGBIN}/pg_ctl", "-D", f"{self.dir}/data", "-m", mode, "-w", "stop"])


@pytest.fixture
def own_postgres():
    if not os.path.exists(f"{PGBIN}/pg_ctl"):
        pytest.skip("PostgreSQL 15 is not installed")
    pg = OwnPostgres()
    yield pg
    try:
        pg.stop("immediate")
    except subprocess.CalledProcessError:
        pass  # already stopped
    shutil.rmtree(pg.dir, ignore_errors=True)


def metric(hub, token, name):
    body = httpx.get(f"http://{hub.admin_addr}/metrics", headers={"authorization": f"Bearer {token}"}, timeout=30)
    assert body.status_code == 200, body.text
    for line in body.text.splitlines():
        if line.split(" ")[0] == f"zelm_{name}_total":
            return float(line.split()[1])
    pytest.fail(f"no metric {name}")


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)  # polling interval, not synchronisation
    pytest.fail(f"{what} within {timeout} s")


def batch_failures(hub):
    return [e for e in hub.events() if e["fields"].get("message") == BATCH_FAILED]


def test_events_of_a_database_outage_reach_the_store_and_are_counted(hubs, own_postgres):
    pg = own_postgres
    hub = hubs("outage", pg.url, policy='[principals."group:local:admin"]\nconnectors = ["admin:read"]\n', admin=True)
    ident = hub_id(hub)
    assert hub.wait_for("audit chain epoch registered")["fields"]["replayed"] == 0
    token = hub.session()  # the login and the password change: events 1 to 3
    hub.sign_in(2)
    total = 5
    wait_until(lambda: mirrored_seqs(pg.url, ident) == list(range(1, total + 1)), "the first events mirrored")

    pg.stop()
    hub.sign_in(3)  # committed locally; the mirror cannot store them
    total += 3
    wait_until(lambda: sum(w["fields"]["dropped"] for w in batch_failures(hub)) >= 3, "the failed batches warned")
    failed = batch_failures(hub)
    assert all(w["level"] == "WARN" and w["fields"]["epoch"] == 1 and w["fields"]["error"] for w in failed)

    pg.start()
    # Mirroring goes on once the database is back. The first statement on a
    # pooled connection that the stop cut may still fail (that batch is
    # counted as dropped too); the next sign-in then goes through.
    for _ in range(5):
        warned = len(batch_failures(hub))
        hub.sign_in(1)
        total += 1
        wait_until(lambda: total in mirrored_seqs(pg.url, ident) or len(batch_failures(hub)) > warned,
                   "the sign-in after the outage mirrored or reported")
        if total in mirrored_seqs(pg.url, ident):
            break
    assert total in mirrored_seqs(pg.url, ident)
    missing = sorted(set(range(1, total + 1)) - set(mirrored_seqs(pg.url, ident)))
    dropped = sum(w["fields"]["dropped"] for w in batch_failures(hub))
    assert len(missing) == dropped >= 3
    assert metric(hub, token, "audit_mirror_dropped") == dropped
    assert metric(hub, token, "audit_mirror_sent") == total - dropped

    # The restart's registration replays the chain: nothing acknowledged is
    # lost, and the rows stored before are kept as they were.
    before = psql(pg.url, f"SELECT seq, event_json FROM audit_trace_events WHERE hub_id = '{ident}' ORDER BY seq")
    assert hub.stop() == 0
    hub.start()
    assert hub.wait_for("audit chain epoch registered")["fields"]["replayed"] == total
    assert hub.stop() == 0
    assert mirrored_seqs(pg.url, ident) == list(range(1, total + 1))
    after = psql(pg.url, f"SELECT seq, event_json FROM audit_trace_events WHERE hub_id = '{ident}' ORDER BY seq")
    assert set(before.splitlines()) <= set(after.splitlines())
