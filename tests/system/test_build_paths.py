"""The build names no machine-specific directory: every absolute path in a
CMake file is a system location (Debian packages), so a checkout builds and
tests wherever it lies. Locations outside it (the shared reference material)
are found relative to the checkout or given as options."""
import pathlib
import re

from conftest import SOURCE_DIR

# Where Debian puts what the build uses.
SYSTEM_PREFIXES = ("/usr/", "/bin/", "/lib/", "/etc/", "/dev/", "/proc/")
ABSOLUTE = re.compile(r'(?:^|[\s"(=;])(/[A-Za-z][^\s");]*)')


def build_files():
    skip = {"build", ".git", "node_modules"}
    for path in SOURCE_DIR.rglob("*"):
        if any(part in skip for part in path.relative_to(SOURCE_DIR).parts):
            continue
        if path.name == "CMakeLists.txt" or path.suffix == ".cmake" or path.name == "Makefile":
            yield path


def test_build_files_name_only_system_locations():
    found = []
    files = list(build_files())
    assert any(f.name == "CMakeLists.txt" for f in files)
    for path in files:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("#", 1)[0]
            for match in ABSOLUTE.finditer(code):
                if not match.group(1).startswith(SYSTEM_PREFIXES):
                    found.append(f"{path.relative_to(SOURCE_DIR)}:{number}: {match.group(1)}")
    assert not found, "\n".join(found)


def test_wasm_suite_location_is_relative_to_the_checkout():
    text = (SOURCE_DIR / "wasm" / "core" / "CMakeLists.txt").read_text()
    setting = re.search(r'set\(ZELM_WASM_TESTSUITE\s+"([^"]+)"', text)
    assert setting, "the suite location is a cache option"
    assert setting.group(1).startswith("${PROJECT_SOURCE_DIR}/"), setting.group(1)
