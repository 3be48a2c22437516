"""zelm-hub server mode: ordered start-up, the stage log, orderly stop on
SIGINT and SIGTERM, refusals that report the stage's own error (the log names the stage), and restarts on the same
files. Readiness is the "zelm-hub starting" event in the JSON log."""
import json
import os
import pathlib
import signal
import stat
import subprocess

import pytest

from conftest import HUB, MINIMAL_HUB_CONFIG, write_hub_config

STAGES = ["logging", "log rotation", "shutdown signal handlers", "egress state", "connector supervisor",
          "connector manifests", "connector components", "durable mode",
          "usage rollup store", "host and install stores", "local model server environment", "keystore",
          "local administrator credentials",
          "hub identity and audit chain store",
          "metrics registry", "audit chain epoch", "audit sinks", "vault scanners", "QoS", "policy", "plug-ins",
          "proxy connectors", "model aliases", "grant check", "fallback chains", "passthrough registry",
          "agents and knowledge bases", "bundle blob store", "ban list", "principal directory", "search providers",
          "shared state", "vault rules", "routing registry store",
          "secret providers", "routing registry", "MCP upstreams", "compression", "response cache",
          "late wiring", "background tasks"]


def run(args, env=None, timeout=60):
    return subprocess.run([str(HUB), *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def stage_names(hub):
    return [e["fields"]["stage"] for e in hub.events() if e["fields"].get("message") == "start-up stage complete"]


@pytest.mark.parametrize("number,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_start_logs_stages_and_stops_on_signal(hub_factory, tmp_path, number, name):
    hub = hub_factory(write_hub_config(tmp_path))
    starting = hub.wait_for_log("zelm-hub starting")
    assert starting["level"] == "INFO"
    assert starting["target"] == "zelm_hub"
    assert starting["fields"]["config"] == str(tmp_path / "hub.toml")
    assert starting["fields"]["keystore"] == str(tmp_path / "data" / "keystore.redb")
    assert stage_names(hub) == STAGES
    hub.signal(number)
    assert hub.finish() == 0
    messages = hub.messages()
    assert messages[-2:] == [f"shutdown signal received ({name})", "zelm-hub stopped"]
    shutdown = [e for e in hub.events() if e["fields"]["message"].startswith("shutdown signal received")]
    assert len(shutdown) == 1, "one waiting listener, one line"
    assert shutdown[0]["target"] == "zelm_hub::shutdown"
    assert hub.stderr == b""
    assert hub.stdout == b""


def test_embedded_stores_and_private_log_file(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    hub.wait_for_log("zelm-hub starting")
    for name in ["usage.redb", "hosts.redb", "installs.redb", "keystore.redb"]:
        assert (tmp_path / "data" / name).is_file(), name
    assert hub.wait_for_log("zelm-hub starting")["fields"]["keystore_keys"] == 0
    log = tmp_path / "logs" / "hub.log"
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    assert stat.S_IMODE(log.parent.stat().st_mode) == 0o700
    hub.signal()
    assert hub.finish() == 0


def test_second_hub_on_the_same_data_directory_refuses(hub_factory, tmp_path):
    config = write_hub_config(tmp_path)
    first = hub_factory(config)
    first.wait_for_log("zelm-hub starting")
    second = run(["--config", str(config)])
    assert second.returncode == 1
    report = second.stderr.decode()
    assert report.startswith('Error: open redb usage rollup\n\nCaused by:\n'), report
    assert f"open usage rollup {tmp_path / 'data' / 'usage.redb'}" in report
    # The first hub is unaffected and stops cleanly.
    first.signal(signal.SIGINT)
    assert first.finish() == 0
    assert first.messages()[-1] == "zelm-hub stopped"


def test_restart_on_the_same_files(hub_factory, tmp_path):
    config = write_hub_config(tmp_path)
    for round_number in range(2):
        hub = hub_factory(config)
        hub.wait_for_log("zelm-hub starting")
        hub.signal()
        assert hub.finish() == 0, round_number
    text = (tmp_path / "logs" / "hub.log").read_text()
    assert text.count('"message":"zelm-hub starting"') == 2, "the log is appended to"
    assert text.count('"message":"zelm-hub stopped"') == 2


def test_text_format_logs_to_stdout_and_opens_no_log_file(tmp_path):
    config = write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace('format = "json"', 'format = "text"'))
    proc = subprocess.Popen([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "NO_COLOR": "1"})
    try:
        lines = []
        for raw in proc.stdout:  # blocks until each line arrives; no sleeping
            line = raw.decode(errors="replace")
            lines.append(line)
            if "zelm-hub starting" in line:
                break
        assert any("INFO zelm_hub: zelm-hub starting" in line for line in lines), lines
        assert not any("\x1b[" in line for line in lines), "NO_COLOR=1 turns colours off"
        proc.send_signal(signal.SIGTERM)
        rest, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert b"zelm-hub stopped" in rest
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert not (tmp_path / "logs" / "hub.log").exists()


# The report's first lines are the failing stage's own error; the stage is
# named only in the log record of the failure.
@pytest.mark.parametrize("replace,with_,stage,first_lines", [
    ('level = "info"', 'level = "info,zelm_hub=loud"', "logging",
     'Error: invalid logging.level: "info,zelm_hub=loud"\n\nCaused by:\n'
     '    invalid log level "loud" in directive "zelm_hub=loud"\n'),
    ('level = "info"', 'level = "a\\"b=loud"', "logging", 'Error: invalid logging.level: "a\\"b=loud"\n'),
    ('format = "json"', 'format = "JSON"', "logging",
     'Error: unsupported logging.format "JSON"; expected "json" or "text"\n'),
    ('bind = "127.0.0.1:0"', 'bind = "127.0.0.1:0"\nadmin_bind = "0.0.0.0:9000"', "background tasks",
     "Error: server.admin_bind must be loopback (127.0.0.1 or ::1); got 0.0.0.0:9000. Non-loopback admin binds "
     "land in Phase 9 with TLS + scoped auth.\n"),
    ('[server]\n', '[server\n', "configuration",
     "Error: parse {config}: TOML parse error at line 1, column 8\n"),
    ('[server]\n', '[egress]\nconnection_sites = ["*.ok.example", "*.example", "x"]\n\n[server]\n', "egress state",
     'Error: [egress].connection_sites entry "*.example" must look like "*.example.com"\n'),
    ('[server]\n', '[server]\nx = 1\n', "configuration",
     "Error: parse {config}: TOML parse error at line 2, column 1\n"),
])
def test_failed_stage_reports_its_own_error_and_exit_1(tmp_path, replace, with_, stage, first_lines):
    config = write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace(replace, with_))
    done = run(["--config", str(config)])
    assert done.returncode == 1
    report = done.stderr.decode()
    assert report.startswith(first_lines.format(config=config)), report
    assert "start-up stage" not in report
    log = tmp_path / "logs" / "hub.log"
    if log.exists():  # json format: the log records the failure with its stage
        last = json.loads(log.read_text().splitlines()[-1])
        assert last["level"] == "ERROR"
        assert last["fields"]["message"] == "start-up failed"
        assert last["fields"]["stage"] == stage
        assert last["fields"]["error"].startswith(report.split("\n")[0].removeprefix("Error: "))


# Checked in this order by the compression stage, after the file loaded.
@pytest.mark.parametrize("settings,message", [
    ("zstd_level = 0", "zstd_level 0 outside 1..=19"),
    ("zstd_level = 20\ngzip_level = 10", "zstd_level 20 outside 1..=19"),
    ("brotli_quality = 12\nmax_inflate_ratio = 0", "brotli_quality 12 outside 0..=11"),
    ("gzip_level = 10", "gzip_level 10 outside 0..=9"),
    ("max_inflate_ratio = 0", "max_inflate_ratio must be >= 1"),
])
def test_invalid_compression_settings_stop_the_start_up(tmp_path, settings, message):
    config = write_hub_config(tmp_path, extra=f"\n[compression]\n{settings}\n")
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode() == f"Error: [compression] config: {message}\n"
    last = json.loads((tmp_path / "logs" / "hub.log").read_text().splitlines()[-1])
    assert last["fields"]["stage"] == "compression"


def test_unreadable_configuration_file_reports_the_read_error(tmp_path):
    missing = tmp_path / "missing.toml"
    done = run(["--config", str(missing)])
    assert done.returncode == 1
    assert done.stderr.decode().startswith(f"Error: read {missing}: "), done.stderr
    assert "start-up stage" not in done.stderr.decode()


def test_log_file_through_a_symbolic_link_is_refused(tmp_path):
    config = write_hub_config(tmp_path)
    (tmp_path / "logs").mkdir(mode=0o700)
    target = tmp_path / "elsewhere.log"
    (tmp_path / "logs" / "hub.log").symlink_to(target)
    done = run(["--config", str(config)])
    assert done.returncode == 1
    report = done.stderr.decode()
    assert f"open rotating log file {tmp_path / 'logs' / 'hub.log'}" in report
    assert not target.exists()


def shared_config(tmp_path, url_value):
    return write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace(
        '[auth]\n', f'[auth]\ndatabase_url = "{url_value}"\n'))


def test_unreachable_shared_database_fails_the_durable_stage(tmp_path):
    done = run(["--config", str(shared_config(tmp_path, "postgresql://127.0.0.1:1/none"))])
    assert done.returncode == 1
    assert done.stderr.startswith(b'Error: connect Postgres pool\n\nCaused by:\n'), done.stderr
    assert not (tmp_path / "data" / "hosts.redb").exists()


def test_database_url_naming_an_unset_variable_fails(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "ZELM_NO_SUCH_URL"}
    done = subprocess.run([str(HUB), "--config", str(shared_config(tmp_path, "$ZELM_NO_SUCH_URL"))],
                          capture_output=True, timeout=60, env=env)
    assert done.returncode == 1
    assert done.stderr.startswith(b"Error: [auth] database_url references $ZELM_NO_SUCH_URL but that environment "
                                  b"variable is unset"), done.stderr


@pytest.mark.skipif("ZELM_TEST_DATABASE_URL" not in os.environ, reason="needs scripts/with-postgres")
def test_shared_database_mode_starts_twice_without_store_files(hub_factory, tmp_path):
    config = shared_config(tmp_path, "$ZELM_TEST_DATABASE_URL")
    for _ in range(2):
        hub = hub_factory(config)
        hub.wait_for_log("zelm-hub starting")
        assert "durable state: shared Postgres (active-active)" in hub.messages()
        hub.signal()
        assert hub.finish() == 0
    for name in ["usage.redb", "hosts.redb", "installs.redb"]:
        assert not (tmp_path / "data" / name).exists(), name


# The configured hub_id is trimmed; a blank one counts as unset.
@pytest.mark.parametrize("hub_id,env,expected", [
    (" eu ", {"ZELM_AUDIT_PER_INSTANCE": "1", "HOSTNAME": "web-3"}, "eu-web-3"),
    ("  ", {"ZELM_AUDIT_PER_INSTANCE": "1", "HOSTNAME": "web-3"}, "hub-web-3"),
    ("\teu-1 ", {}, "eu-1"),
    ("  ", {}, None),
])
def test_hub_id_is_trimmed_and_blank_counts_as_unset(hub_factory, tmp_path, hub_id, env, expected):
    config = write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace(
        'bind = "127.0.0.1:0"\n', f'bind = "127.0.0.1:0"\nhub_id = "{hub_id}"\n'))
    env = {"ZELM_AUDIT_PER_INSTANCE": "0", "HOSTNAME": "", "ZELM_HUB_ID": "", **env}
    hub = hub_factory(config, env=env)
    identity = hub.wait_for_log("hub identity")["fields"]["hub_id"]
    hub.signal()
    assert hub.finish() == 0
    if expected is None:
        stored = (tmp_path / "data" / "hub-id").read_text()
        assert identity.startswith("hub-") and len(identity) == 12, identity
        assert stored == identity + "\n"
    else:
        assert identity == expected


def test_configuration_with_a_leading_byte_order_mark_loads(hub_factory, tmp_path):
    config = write_hub_config(tmp_path)
    config.write_bytes(b"\xef\xbb\xbf" + config.read_bytes())
    hub = hub_factory(config)
    hub.wait_for_log("zelm-hub starting")
    hub.signal()
    assert hub.finish() == 0


def test_repeated_ids_load_with_one_warning_each(hub_factory, tmp_path):
    extra = ("[[models]]\nname = \"fast\"\nconnector = \"a\"\n"
             "[[models]]\nname = \"fast\"\nconnector = \"b\"\n"
             "[[models]]\nname = \"fast\"\nconnector = \"c\"\n"
             "[[proxies]]\nid = \"one\"\nprefix = \"/up\"\nupstream = \"http://127.0.0.1:9\"\n"
             "[[proxies]]\nid = \"two\"\nprefix = \"up\"\nupstream = \"http://127.0.0.1:9\"\n")
    config = write_hub_config(tmp_path, extra)
    (tmp_path / "connectors").mkdir()
    (tmp_path / "plugins").mkdir()
    hub = hub_factory(config)
    hub.wait_for_log("zelm-hub starting")
    warnings = [e for e in hub.events() if e["level"] == "WARN"]
    aliases = [e for e in warnings if e["target"] == "zelm_hub::registry"]
    assert [(e["target"], e["fields"]["message"]) for e in warnings if e not in aliases] == [
        ("zelm_hub", "`models` holds name `fast` more than once; the later entry wins"),
        ("zelm_hub", "`proxies[1].prefix` is `up`, without a leading \"/\"; it is read as `/up`"),
        ("zelm_hub", "`proxies` holds prefix `/up` more than once; the later entry wins"),
    ]
    # The alias that wins names a connector without a manifest: named by the
    # start-up's manifest list and again by the routing snapshot's.
    assert len(aliases) == 2
    for e in aliases:
        assert e["fields"]["message"].startswith("model aliases name connectors with no manifest - ")
        assert (e["fields"]["count"], e["fields"]["aliases"]) == (1, "fast -> c")
    hub.signal()
    assert hub.finish() == 0


def test_byte_order_mark_inside_the_configuration_is_refused(tmp_path):
    config = write_hub_config(tmp_path)
    config.write_bytes(config.read_bytes().replace(b"[paths]\n", b"[paths]\n\xef\xbb\xbf", 1))
    done = run(["--config", str(config)])
    assert done.returncode == 1
    assert done.stderr.decode().startswith(f"Error: parse {config}: TOML parse error at line 5, column 1"), done.stderr
    assert "U+FEFF" in done.stderr.decode()


def test_build_revision_is_the_checkout_head(tmp_path):
    import pathlib
    import shutil
    from conftest import SOURCE_DIR
    git = shutil.which("git")
    if git is None or not (pathlib.Path(SOURCE_DIR) / ".git").exists():
        pytest.skip("the source is not a git checkout")
    head = subprocess.run([git, "-C", str(SOURCE_DIR), "rev-parse", "HEAD"], capture_output=True, text=True)
    if head.returncode != 0:
        pytest.skip("git cannot read the checkout")
    strings = (HUB.read_bytes())
    assert head.stdout.strip().encode() in strings, "the binary carries the revision it was built from"


def wait_for_path(path, timeout=30.0):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            return
        time.sleep(0.05)  # polling interval, not synchronisation
    pytest.fail(f"{path} did not appear within {timeout} s")


# The log kept beside the data or the configuration: the sweep compresses its own rotations and nothing else.
@pytest.mark.parametrize("log_name,beside", [
    ("data/keystore", ["data/keystore.redb", "data/keystore.redb.bak", "data/keystore.old"]),
    ("hub", ["hub.toml", "hub.toml.gz", "hub.1"]),
])
def test_log_beside_other_files_touches_only_its_own(hub_factory, tmp_path, log_name, beside):
    from conftest import create_key
    create_key(tmp_path, "alice")
    config = write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace(
        'log_file = "{dir}/logs/hub.log"', f'log_file = "{{dir}}/{log_name}"').replace(
        'format = "json"\n', 'format = "json"\n\n[logging.retention]\nmax_total_mb = 1\nsweep_interval_seconds = 1\n'))
    written = [name for name in beside if not (tmp_path / name).exists()]  # the keystore is the hub's own
    for name in written:
        (tmp_path / name).write_bytes(b"kept " + name.encode())
    before = {name: (tmp_path / name).read_bytes() for name in written}
    own = tmp_path / f"{log_name}.20261214T110000"
    own.write_text('{"n":1}\n')
    log = tmp_path / log_name
    for round_number in range(2):
        hub = hub_factory(config, log)
        assert hub.wait_for_log("zelm-hub starting")["fields"]["keystore_keys"] == 1, round_number
        wait_for_path(own.parent / (own.name + ".gz"))
        hub.signal()
        assert hub.finish() == 0
        assert all((tmp_path / name).is_file() for name in beside)
        assert {name: (tmp_path / name).read_bytes() for name in written} == before
        own.write_text('{"n":2}\n')
    gz = sorted(p.name for p in tmp_path.rglob("*.gz"))
    assert gz == sorted([own.name + ".gz"] + [pathlib.Path(n).name for n in beside if n.endswith(".gz")])


@pytest.mark.parametrize("log_value,what,other", [
    ("{dir}/data/keystore.redb", "auth.keystore", "{dir}/data/keystore.redb"),
    ("{dir}/data/../hub.toml", "the configuration file", "{dir}/hub.toml"),
    ("{dir}/data/usage.redb", "the data file", "{dir}/data/usage.redb"),
])
def test_log_file_that_is_another_file_of_the_hub_is_refused(tmp_path, log_value, what, other):
    config = write_hub_config(tmp_path, base=MINIMAL_HUB_CONFIG.replace(
        'log_file = "{dir}/logs/hub.log"', f'log_file = "{log_value}"'))
    before = config.read_bytes()
    done = run(["--config", str(config)])
    assert done.returncode == 1
    log_path = log_value.format(dir=tmp_path)
    expected = (f'paths.log_file "{log_path}" is also {what} "{other.format(dir=tmp_path)}"; '
                f"the log needs a file of its own")
    assert expected in done.stderr.decode(), done.stderr
    assert config.read_bytes() == before
    assert not (tmp_path / "data" / "usage.redb").exists()
