"""The routing registry at start-up: the seed from configuration writes its
rows and logs what it did, the first snapshot is installed, a second start
finds nothing to write, a changed configuration removes only its own rows,
and two hubs on one PostgreSQL database follow each other's writes."""
from conftest import write_hub_config

ALPHA = """
[[proxy_connectors]]
id = "alpha"
upstream_url = "http://127.0.0.1:9/v1/chat/completions"
wire_format = "openai"

[[models]]
name = "fast"
connector = "alpha"
"""

CONNECTORS = ALPHA + """
[[proxy_connectors]]
id = "beta"
upstream_url = "http://127.0.0.1:10/v1/messages"
"""


def fields(event):
    return event["fields"]


def start(hub_factory, config, env=None):
    hub = hub_factory(config, env=env)
    synced = fields(hub.wait_for_log("registry: synced from config"))
    installed = fields(hub.wait_for_log("registry: snapshot installed"))
    hub.wait_for_log("zelm-hub starting")
    return hub, synced, installed


def stop(hub):
    hub.signal()
    assert hub.finish() == 0, hub.stderr.decode(errors="replace")


def test_seeded_start_restart_and_changed_configuration(hub_factory, tmp_path):
    config = write_hub_config(tmp_path, CONNECTORS)
    hub, synced, installed = start(hub_factory, config)
    assert (tmp_path / "data" / "registry.redb").exists()
    assert synced["imported"] is True
    assert synced["written"] == 4  # two backends, two connectors
    assert synced["deleted"] == 0 and synced["kept_admin"] == 0
    assert installed["backends"] == 2 and installed["connectors"] == 2
    assert installed["proxy_connectors"] == 2
    assert installed["version"] == synced["version"]
    stop(hub)

    hub, again, _ = start(hub_factory, config)
    assert again["imported"] is False
    assert again["written"] == 0 and again["deleted"] == 0
    assert again["version"] > synced["version"]
    stop(hub)

    config.write_text(config.read_text().replace(CONNECTORS, ALPHA))
    hub, changed, installed = start(hub_factory, config)
    assert changed["deleted"] == 2  # beta and its backend
    assert installed["connectors"] == 1 and installed["proxy_connectors"] == 1
    stop(hub)


def test_refresh_disabled_logs_once(hub_factory, tmp_path):
    config = write_hub_config(tmp_path, CONNECTORS)
    hub = hub_factory(config, env={"ZELM_REGISTRY_REFRESH_SECS": "0"})
    hub.wait_for_log("registry refresh loop disabled (ZELM_REGISTRY_REFRESH_SECS=0)")
    hub.wait_for_log("zelm-hub starting")
    stop(hub)


def test_two_hubs_on_one_database_follow_each_other(hub_factory, tmp_path, database_url):
    # Both hubs share the database; each has its own data directory.
    def config_for(name, extra):
        directory = tmp_path / name
        path = write_hub_config(directory, extra)
        text = path.read_text().replace('[auth]\n', f'[auth]\ndatabase_url = "{database_url}"\n', 1)
        path.write_text(text)
        return path

    first = config_for("one", CONNECTORS)
    hub1, synced1, _ = start(hub_factory, first, env={"ZELM_REGISTRY_REFRESH_SECS": "1"})
    second = config_for("two", ALPHA)
    hub2, synced2, installed2 = start(hub_factory, second, env={"ZELM_REGISTRY_REFRESH_SECS": "1"})
    assert synced2["imported"] is False
    assert synced2["deleted"] == 2
    # The first hub sees the version the second moved, within its interval.
    moved = fields(hub1.wait_for_log("registry refresh: shared version moved, snapshot reinstalled", timeout=30))
    assert moved["to"] >= installed2["version"]
    assert moved["connectors"] == 1
    stop(hub2)
    stop(hub1)
