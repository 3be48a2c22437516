#!/usr/bin/python3
"""idle_memory.py BUILD_DIR: resident memory per idle connection of the main
listener against nginx, for plain HTTP/1.1, TLS (HTTP/1.1 by ALPN) and
HTTP/2 by prior knowledge.

Each run opens IDLE_CONNECTIONS connections (default 500) that have done
their opening (TLS handshake, HTTP/2 preface and SETTINGS) and then send
nothing, and prints the growth of the server's resident set divided by
the count. nginx gets one worker, so its figure is one process's growth.
Loopback only; bounded to a few seconds a run."""
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
COUNT = int(os.environ.get("IDLE_CONNECTIONS", "500"))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0\0\0\4\0\0\0\0\0"


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_idle(port, kind):
    if kind == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
        return s
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "h2":
        s.sendall(PREFACE)
        s.recv(4096)  # the server's SETTINGS
    return s


def measure(pid, port, kind):
    # Warm the listener up first, so one-time allocations do not count.
    warm = [open_idle(port, kind) for _ in range(50)]
    for s in warm:
        s.close()
    time.sleep(0.5)
    before = rss_kib(pid)
    conns = [open_idle(port, kind) for _ in range(COUNT)]
    time.sleep(1.0)
    after = rss_kib(pid)
    for s in conns:
        s.close()
    return (after - before) * 1024 / COUNT


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    hub_bin = build / "bin" / "zelm-hub"
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = pathlib.Path(tempfile.mkdtemp())
    procs = []
    try:
        key, cert = work / "key.pem", work / "cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        hubs = {}
        for mode in ("plain", "tls"):
            d = work / mode
            for sub in ("data", "connectors", "plugins"):
                (d / sub).mkdir(parents=True)
            shutil.copy(ROOT / "tests/fixtures/ingress/policy.toml", d / "policy.toml")
            tls = f'tls_cert = "{cert}"\ntls_key = "{key}"' if mode == "tls" else ""
            text = (ROOT / "tests/fixtures/ingress/hub.toml.in").read_text().replace("@DIR@", str(d)).replace(
                "@TLS@", tls).replace('level = "info"', 'level = "warn,zelm_hub::ingress=info"')
            (d / "hub.toml").write_text(text)
            out = open(d / "out.log", "w")
            p = subprocess.Popen([str(hub_bin), "--config", str(d / "hub.toml")], stdout=out, stderr=out)
            procs.append(p)
            for _ in range(400):
                m = re.search(r'ingress listener bound addr="[^"]*:(\d+)"', (d / "out.log").read_text())
                if m:
                    hubs[mode] = (p.pid, int(m.group(1)))
                    break
                time.sleep(0.05)
        port = free_port()
        (work / "nginx/logs").mkdir(parents=True)
        (work / "nginx/nginx.conf").write_text(f"""worker_processes 1;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/logs/error.log warn;
daemon off;
worker_rlimit_nofile 65536;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  server {{ listen 127.0.0.1:{port}; location / {{ return 200 'ok'; }} }}
  server {{ listen 127.0.0.1:{port + 1} http2; location / {{ return 200 'ok'; }} }}
  server {{ listen 127.0.0.1:{port + 2} ssl; ssl_certificate {cert}; ssl_certificate_key {key};
           location / {{ return 200 'ok'; }} }}
}}
""")
        n = subprocess.Popen([nginx, "-p", str(work / "nginx"), "-c", str(work / "nginx/nginx.conf")])
        procs.append(n)
        time.sleep(1.0)
        workers = subprocess.run(["pgrep", "-P", str(n.pid)], capture_output=True, text=True).stdout.split()
        worker = int(workers[0])
        print(f"{'bytes per idle connection':28} {'hub':>10} {'nginx':>10}")
        for kind, hub_mode, nport in (("plain", "plain", port), ("tls", "tls", port + 2), ("h2", "plain", port + 1)):
            pid, hport = hubs[hub_mode]
            print(f"{kind:28} {measure(pid, hport, kind):10.0f} {measure(worker, nport, kind):10.0f}")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
