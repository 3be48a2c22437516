"""The fake model upstream and the SDK callers, for the black-box tests.

ModelUpstream runs fakes/model_upstream.py (both dialects, whole and SSE,
with failure modes) as a child process on a loopback port.

sdk_dir() installs the official SDKs pinned in tests/sdk/package-lock.json
from the npm registry (npm ci), once per build directory; concurrent test
processes wait on a lock file, and a changed lock file reinstalls.
run_sdk() runs one of the small scripts in tests/sdk/ with only a base URL
and an API key given, and answers its JSON line.
"""
import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import subprocess

from conftest import FakeServer

HERE = pathlib.Path(__file__).resolve().parent
SDK_SOURCE = HERE.parent / "sdk"
FAKE = HERE / "fakes" / "model_upstream.py"
# The answer text of the fake (fakes/model_upstream.py REPLY_PIECES joined).
REPLY = "Hello from the fake upstream."


class ModelUpstream(FakeServer):
    def __init__(self):
        super().__init__(FAKE)

    def _call(self, method, path, body=None):
        return json.loads(self.call(method, path, body))

    def requests(self):
        """The requests seen so far: {method, path, query, headers, body}."""
        return self._call("GET", "/_fake/requests")

    def clear(self):
        self._call("DELETE", "/_fake/requests")

    def script(self, mode, times=1):
        """Queues `mode` for the next `times` model calls without a path mode."""
        self._call("POST", "/_fake/script", {"mode": mode, "times": times})

    def open_gate(self):
        """Lets the streams of mode "gate" go on past their first events."""
        self._call("POST", "/_fake/open", {})

    def long_events(self):
        """{"ended", "left", "bytes"} of the long-event streams so far."""
        return self._call("GET", "/_fake/long")

    def gone(self):
        """How many gated streams lost their peer before the gate opened."""
        return self._call("GET", "/_fake/gone")["gone"]

    def dropped(self):
        """{"drip", "mute"}: the quiet streams whose peer went."""
        return self._call("GET", "/_fake/dropped")

    def hung(self):
        """The calls of mode "hang" still held ("waiting") and those whose peer went ("gone")."""
        return self._call("GET", "/_fake/hung")



def _build_dir() -> pathlib.Path:
    build = os.environ.get("ZELM_BUILD_DIR")
    return pathlib.Path(build) if build else HERE.parents[1] / "build" / "asan"


def sdk_dir() -> pathlib.Path:
    """The directory with the installed SDKs and the caller scripts."""
    target = _build_dir() / "sdk-clients"
    target.mkdir(parents=True, exist_ok=True)
    lock = (SDK_SOURCE / "package-lock.json").read_bytes()
    digest = hashlib.sha256(lock + (SDK_SOURCE / "package.json").read_bytes()).hexdigest()
    with open(target / ".install.lock", "w") as guard:
        fcntl.flock(guard, fcntl.LOCK_EX)
        stamp = target / ".installed"
        if not stamp.exists() or stamp.read_text() != digest or not (target / "node_modules").is_dir():
            for name in ("package.json", "package-lock.json"):
                shutil.copyfile(SDK_SOURCE / name, target / name)
            done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--loglevel=error"],
                                  cwd=target, capture_output=True, timeout=600)
            assert done.returncode == 0, "npm ci failed:\n" + done.stderr.decode(errors="replace")
            stamp.write_text(digest)
        for script in SDK_SOURCE.glob("*.mjs"):
            if not (target / script.name).exists() or (target / script.name).read_bytes() != script.read_bytes():
                shutil.copyfile(script, target / script.name)
    return target


def run_sdk(sdk: str, mode: str, base_url: str, api_key: str, model: str = None, timeout: float = 60):
    """Runs tests/sdk/<sdk>_call.mjs <mode>; answers (exit status, its JSON line)."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({"SDK_BASE_URL": base_url, "SDK_API_KEY": api_key})
    if model is not None:
        env["SDK_MODEL"] = model
    done = subprocess.run(["node", f"{sdk}_call.mjs", mode], cwd=sdk_dir(), capture_output=True, timeout=timeout,
                          env=env)
    lines = done.stdout.decode().strip().splitlines()
    assert lines, f"{sdk} {mode}: no output; stderr:\n{done.stderr.decode(errors='replace')}"
    return done.returncode, json.loads(lines[-1])
