"""The folders under hub/ are layers in the README's order: the checkout
itself passes scripts/check-layers, and a small tree with an upward include,
a folder missing from the list or a list naming what is not there fails it
with a line naming the file and the include."""
import pathlib
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

SCRIPT = SOURCE_DIR / "scripts" / "check-layers"

README = """# fixture

## Layout

Inside `hub/`, a folder includes only folders below it in this list:

    hub/top        the top
    hub/middle     the middle
    hub/bottom     the bottom

## Next
    hub/ignored    a list of another section
"""


def check(checkout: pathlib.Path):
    done = subprocess.run([sys.executable, str(SCRIPT), str(checkout)], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines()


def tree(root: pathlib.Path, files: dict, readme: str = README) -> pathlib.Path:
    (root / "README.md").write_text(readme)
    for folder in ("top", "middle", "bottom"):
        (root / "hub" / folder).mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        path = root / "hub" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def test_the_checkout_is_layered():
    code, lines = check(SOURCE_DIR)
    assert (code, lines) == (0, [])


DOWNWARD = {
    "top/a.cpp": '#include "hub/middle/b.h"\n#include "hub/bottom/c.h"\n',
    "middle/b.h": '#include "hub/bottom/c.h"\n#include "hub/middle/own.h"\n',
    "bottom/c.h": "#pragma once\n",
}

CASES = [
    # (what is added to the layered tree, the lines the check prints)
    ({"bottom/c.cpp": '#include "hub/bottom/c.h"\n\n#include "hub/top/a.h"\n'},
     ['hub/bottom/c.cpp:3: #include "hub/top/a.h": hub/top is listed above hub/bottom']),
    ({"middle/deep/x.h": '  #  include "hub/top/a.h"\n'},
     ['hub/middle/deep/x.h:1: #  include "hub/top/a.h": hub/top is listed above hub/middle']),
    # tests, fuzz entries and test helpers may reach any folder
    ({"bottom/c_test.cpp": '#include "hub/top/a.h"\n',
      "bottom/c_fuzz.cpp": '#include "hub/top/a.h"\n',
      "bottom/testing/fake.h": '#include "hub/top/a.h"\n'}, []),
    # an include of something outside hub/ or of an unlisted name is not a layer
    ({"bottom/d.cpp": '#include "base/json/json.h"\n#include <hub/top/a.h>\n'}, []),
    ({"stray/e.h": "#pragma once\n"}, ["README.md: hub/stray is missing from the layout list"]),
]


@pytest.mark.parametrize("added,expected", CASES)
def test_the_check_names_each_fault(tmp_path, added, expected):
    code, lines = check(tree(tmp_path, {**DOWNWARD, **added}))
    assert lines == expected
    assert code == (1 if expected else 0)


def test_a_list_naming_what_is_not_there_or_twice_fails(tmp_path):
    readme = README.replace("    hub/bottom     the bottom\n",
                            "    hub/bottom     the bottom\n    hub/gone       moved away\n    hub/top        again\n")
    code, lines = check(tree(tmp_path, DOWNWARD, readme))
    assert code == 1
    assert lines == ["README.md: hub/top is listed twice", "README.md: hub/gone is listed but is not a folder"]


def test_a_readme_without_a_layout_list_fails(tmp_path):
    code, lines = check(tree(tmp_path, DOWNWARD, "# fixture\n"))
    assert (code, lines) == (1, ["README.md: no layout list under '## Layout'"])
