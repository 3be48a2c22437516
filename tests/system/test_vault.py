"""The vault's rule tier at start-up: every rule compiles or the hub does
not serve; rule ids that no masking token could carry are refused."""
import json
import os
import subprocess

import pytest

from conftest import HUB, write_hub_config

GOOD_RULES = """
[vault]
mode = "mask"

[[vault.rules]]
id = "card"
pattern = '\\b(?:\\d[ -]?){13,19}\\b'
validator = "luhn"

[[vault.rules]]
id = "ssn"
pattern = '\\b\\d{3}-\\d{2}-\\d{4}\\b'
validator = "ssn"
"""


def run(config):
    return subprocess.run([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60, env=dict(os.environ))


def test_valid_rules_start_the_hub(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path, GOOD_RULES))
    hub.wait_for_log("zelm-hub starting")
    stages = [e["fields"]["stage"] for e in hub.events() if e["fields"].get("message") == "start-up stage complete"]
    assert "vault rules" in stages
    hub.signal()
    assert hub.finish() == 0


@pytest.mark.parametrize("rule,top,cause", [
    ('id = "card"\npattern = "(\\\\d{4}"', "compile vault rules (INV-VAULT-004: fail-closed on bad regex)",
     'vault.rules[1] (id "card"): missing ): (\\d{4}'),
    ('id = "card"\npattern = "(a)\\\\1"', "compile vault rules (INV-VAULT-004: fail-closed on bad regex)",
     'vault.rules[1] (id "card"): invalid escape sequence: \\1'),
    ('id = "credit card"\npattern = "x"', 'vault rule ids may hold only ASCII letters, digits, "_" and "-"',
     'vault.rules[1] has id "credit card"'),
])
def test_a_bad_rule_stops_start_up(tmp_path, rule, top, cause):
    extra = '[vault]\nmode = "block"\n\n[[vault.rules]]\nid = "ok"\npattern = "a+"\n\n[[vault.rules]]\n' + rule + "\n"
    done = run(write_hub_config(tmp_path, extra))
    assert done.returncode == 1
    report = done.stderr.decode()
    assert report == f"Error: {top}\n\nCaused by:\n    {cause}\n", report
    last = json.loads((tmp_path / "logs" / "hub.log").read_text().splitlines()[-1])
    assert last["fields"]["message"] == "start-up failed"
    assert last["fields"]["stage"] == "vault rules"


@pytest.mark.parametrize("hub_mode,expect", [
    ("off", "group:ops, key:alice"),  # observe and block entries are named; the mask entry is not ignored
    ("block", None),                  # a hub-wide mode that is not off ignores nothing
])
def test_policy_modes_that_a_hub_wide_off_ignores_are_named_once(hub_factory, tmp_path, hub_mode, expect):
    config = write_hub_config(tmp_path, f'\n[vault]\nmode = "{hub_mode}"\n')
    (tmp_path / "policy.toml").write_text(
        '[principals."key:alice"]\nvault_mode = "block"\n'
        '[principals."group:ops"]\nvault_mode = "observe"\n'
        '[principals."key:bob"]\nvault_mode = "mask"\n'
        '[principals."key:carol"]\nvault_mode = "off"\n')
    hub = hub_factory(config)
    hub.wait_for_log("zelm-hub starting")
    warned = [e["fields"] for e in hub.events() if e["fields"].get("message", "").startswith("vault mode is off")]
    hub.signal()
    assert hub.finish() == 0
    if expect is None:
        assert warned == []
    else:
        assert len(warned) == 1
        assert warned[0]["message"] == ("vault mode is off: the rule tier ignores the observe and block modes "
                                        "the policy gives these principals")
        assert warned[0]["principals"] == expect
