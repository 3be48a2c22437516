"""Serving a fake: a threading HTTP server on a free loopback port, whose
number is printed as "PORT <n>" for the test that started the script."""
from http.server import ThreadingHTTPServer


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()
