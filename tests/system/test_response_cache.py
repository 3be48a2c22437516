"""The response cache's start-up stage: built whether enabled or not, with
its one INFO line naming the switch, the number of rules and the capacity;
a [cache] section that does not read stops the start-up."""
from conftest import write_hub_config


def initialised(hub):
    hub.wait_for_log("zelm-hub starting")
    event = hub.wait_for_log("response cache initialised")
    assert event["level"] == "INFO"
    assert event["target"] == "zelm_hub::pipeline::cache"
    return event["fields"]


def test_disabled_cache_is_still_built(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    assert initialised(hub) == {"message": "response cache initialised", "enabled": False, "rules": 0,
                                "max_bytes": 268435456}
    hub.signal()
    assert hub.finish() == 0


def test_enabled_cache_counts_its_rules(hub_factory, tmp_path):
    extra = """
[cache]
enabled = true
max_bytes = 1048576

[[cache.models]]
connector = "c1"
mode = "always"

[[cache.models]]
connector = "c1"
model = "m2"
mode = "opt_in"
share = "org"
"""
    hub = hub_factory(write_hub_config(tmp_path, extra))
    assert initialised(hub) == {"message": "response cache initialised", "enabled": True, "rules": 2,
                                "max_bytes": 1048576}
    hub.signal()
    assert hub.finish() == 0
