#!/usr/bin/python3
"""slow_readers.py BUILD_DIR: what a streamed answer costs the hub per client
that stops reading, against nginx in the same run, and how fast /healthz
answers meanwhile.

One nginx serves a 64 MiB file as the upstream (POST allowed) and, on a
second port, proxies to it as nginx would sit in front of a model server
(buffering in memory only: a proxy that spooled each slow reader's answer
to disk would hold nothing in memory and fill the disk instead).
The hub calls the same file through a streamed proxy connector. For each
server, SLOW_READERS clients (default 2000) send the call, read the head
and a first piece, and then read nothing; the growth of the server's
resident set divided by the count is printed. While the hub's readers are
held, `wrk` runs a saturating load of small calls for LOAD_SECONDS (default
10) and two probes measure GET /healthz and the admin listener's GET
/metrics on fresh connections (p50, p99, max).
Loopback only."""
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from idle_memory import free_port  # noqa: E402
COUNT = int(os.environ.get("SLOW_READERS", "2000"))
LOAD_SECONDS = int(os.environ.get("LOAD_SECONDS", "10"))
BODY = b'{"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]}'


def status_kib(pid, field="VmRSS"):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def slow_reader(port, path, key):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    auth = f"Authorization: Bearer {key}\r\n".encode() if key else b""
    s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + auth +
              b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
    got = s.recv(4096)
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    return s


def hold(pid, port, path, key=None):
    warm = [slow_reader(port, path, key) for _ in range(20)]
    for s in warm:
        s.close()
    time.sleep(1.0)
    before = status_kib(pid)
    readers = [slow_reader(port, path, key) for _ in range(COUNT)]
    time.sleep(3.0)  # the buffers fill
    return readers, (status_kib(pid) - before) * 1024 / COUNT


def probe(port, request, stop, out):
    while not stop.is_set():
        t = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(request)
            data = b""
            while c := s.recv(4096):
                data += c
        assert data.startswith(b"HTTP/1.1 200"), data[:100]
        out.append((time.monotonic() - t) * 1000)
        time.sleep(0.02)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    hub_bin = build / "bin" / "zelm-hub"
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = pathlib.Path(tempfile.mkdtemp())
    work.chmod(0o755)  # nginx's workers may run as another user
    procs = []
    try:
        (work / "www").mkdir()
        with open(work / "www" / "big", "wb") as f:
            f.write(b"data: " + b"x" * (64 << 20) + b"\n\n")
        (work / "www" / "small").write_bytes(b'{"id":"m","type":"message","content":[]}')
        up, front = free_port(), free_port()
        (work / "nginx/logs").mkdir(parents=True)
        (work / "nginx/nginx.conf").write_text(f"""worker_processes 1;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/logs/error.log warn;
daemon off;
worker_rlimit_nofile 65536;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  server {{ listen 127.0.0.1:{up} backlog=4096; root {work}/www; error_page 405 =200 $uri; }}
  server {{ listen 127.0.0.1:{front} backlog=4096; location / {{ proxy_pass http://127.0.0.1:{up}; proxy_max_temp_file_size 0; }} }}
}}
""")
        n = subprocess.Popen([nginx, "-p", str(work / "nginx"), "-c", str(work / "nginx/nginx.conf")])
        procs.append(n)
        time.sleep(1.0)
        worker = int(subprocess.run(["pgrep", "-P", str(n.pid)], capture_output=True, text=True).stdout.split()[0])

        d = work / "hub"
        for sub in ("data", "connectors", "plugins"):
            (d / sub).mkdir(parents=True)
        (d / "policy.toml").write_text('[principals."key:bench"]\nconnectors = ["big", "small"]\n'
                                       '[principals."key:ops"]\nconnectors = ["admin:read"]\n')
        key, ops = (subprocess.run([str(hub_bin), "keys", "--keystore", str(d / "data" / "keystore"), "create",
                                    "--principal", who], capture_output=True, text=True, check=True).stdout.strip()
                    for who in ("bench", "ops"))
        text = (ROOT / "tests/fixtures/ingress/hub.toml.in").read_text().replace("@DIR@", str(d)).replace(
            "@TLS@", "").replace('level = "info"', 'level = "warn,zelm_hub::ingress=info,zelm_hub::admin=info"').replace(
            'bind = "127.0.0.1:0"\n', 'bind = "127.0.0.1:0"\nadmin_bind = "127.0.0.1:0"\n', 1).replace(
            "burst = 60\nrefill_per_sec = 1.0", "burst = 10000000\nrefill_per_sec = 10000000.0").replace(
            "allow_hosts = []", 'allow_hosts = ["127.0.0.1"]').replace(
            "max_request_body_bytes = 100000", "max_request_body_bytes = 100000\nupstream_max_calls_per_principal = 100000\nupstream_max_connections_per_origin = 100000")
        text += f"""
[[proxy_connectors]]
id = "big"
upstream_url = "http://127.0.0.1:{up}/big"
stream_response = true

[[proxy_connectors]]
id = "small"
upstream_url = "http://127.0.0.1:{up}/small"
"""
        (d / "hub.toml").write_text(text)
        out = open(d / "out.log", "w")
        hub = subprocess.Popen([str(hub_bin), "--config", str(d / "hub.toml")], stdout=out, stderr=out)
        procs.append(hub)
        port = admin = None
        for _ in range(600):
            log = (d / "out.log").read_text()
            m = re.search(r'ingress listener bound addr="[^"]*:(\d+)"', log)
            a = re.search(r'admin listener up .*addr="[^"]*:(\d+)"', log)
            if m and a:
                port, admin = int(m.group(1)), int(a.group(1))
                break
            time.sleep(0.05)
        assert port, (d / "out.log").read_text()

        readers, nginx_per = hold(worker, front, "/big")
        for s in readers:
            s.close()
        readers, hub_per = hold(hub.pid, port, "/v1/infer/big", key)
        print(f"{'bytes per slow reader':28} {'hub':>10} {'nginx':>10} {'ratio':>8}")
        print(f"{COUNT:<28} {hub_per:10.0f} {nginx_per:10.0f} {hub_per / max(nginx_per, 1):8.2f}")

        lua = work / "post.lua"
        whole = BODY.decode().replace(',"stream":true', "")
        lua.write_text(f'wrk.method = "POST"\nwrk.body = \'{whole}\'\n'
                       f'wrk.headers["Content-Type"] = "application/json"\n'
                       f'wrk.headers["Authorization"] = "Bearer {key}"\n')
        stop = threading.Event()
        probes = {
            "/healthz": (port, b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", []),
            "admin /metrics": (admin, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               b"Authorization: Bearer " + ops.encode() + b"\r\n\r\n", []),
        }
        threads = [threading.Thread(target=probe, args=(at, request, stop, lat)) for at, request, lat in probes.values()]
        for t in threads:
            t.start()
        load = subprocess.run(["wrk", "-t", "2", "-c", "128", "-d", f"{LOAD_SECONDS}s", "-s", str(lua),
                               f"http://127.0.0.1:{port}/v1/infer/small"], capture_output=True, text=True)
        stop.set()
        for t in threads:
            t.join()
        rps = re.search(r"Requests/sec:\s+([\d.]+)", load.stdout)
        print(f"under load ({rps.group(1) if rps else '?'} req/s) with {COUNT} slow readers:")
        for name, (_, _, lat) in probes.items():
            lat.sort()
            p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
            print(f"  {name:16} n={len(lat)} p50={statistics.median(lat):.1f} ms p99={p99:.1f} ms max={lat[-1]:.1f} ms")
        for s in readers:
            s.close()
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
