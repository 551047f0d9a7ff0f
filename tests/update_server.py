#!/usr/bin/python3
"""A small HTTPS release host for the launcher update tests.

Usage: update_server.py FILES CONTROL CERT KEY

Binds 127.0.0.1 on a free port and prints "port N". Serves the files under FILES by request path
(query ignored). CONTROL/routes.json (read again for every request) maps a request path to how it
is answered, every key optional:
  {"status": 404, "body": "text", "headers": {"Name": "value"}, "content_length": "abc" (text
   sent instead of the real length; null: no Content-Length and the connection closes after the
   body), "chunked": true, "truncate": 100 (bytes sent before the connection closes),
   "sleep": 5 (seconds before answering), "hold": "name" (answer only once CONTROL/name exists, at
   most a minute), "piece": 65536 (bytes per write)}
Every request path is appended to CONTROL/requests.log.
"""
import ctypes
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

files, control, cert, key = sys.argv[1:5]
# End with the test that started us, even when it crashes.
ctypes.CDLL(None).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(control, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        try:
            with open(os.path.join(control, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        path = self.path.split("?", 1)[0]
        route = routes.get(path, {})
        time.sleep(route.get("sleep", 0))
        if "hold" in route:
            until = time.monotonic() + 60
            while not os.path.exists(os.path.join(control, route["hold"])) and time.monotonic() < until:
                time.sleep(0.05)

        body = route["body"].encode() if "body" in route else None
        if body is None:
            local = os.path.normpath(os.path.join(files, path.lstrip("/")))
            if local.startswith(files) and os.path.isfile(local):
                with open(local, "rb") as f:
                    body = f.read()
        status = route.get("status", 200 if body is not None else 404)
        if body is None:
            body = b"not found"
        if status in (204, 304):
            body = b""

        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        piece = route.get("piece", 16384)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), piece):
                chunk = body[i:i + piece]
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return
        length = route.get("content_length", str(len(body)))
        if length is None:
            self.close_connection = True
        else:
            self.send_header("Content-Length", length)
        self.end_headers()
        sent = body[:route["truncate"]] if "truncate" in route else body
        for i in range(0, len(sent), piece):
            self.wfile.write(sent[i:i + piece])
            self.wfile.flush()
        if "truncate" in route:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up (refused status, untrusted certificate) are expected


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
