#!/usr/bin/env python3
"""A fake cloud API and installer host for the self-update tests, on 127.0.0.1 only.

Listens on two free ports, plain HTTP and (with --cert/--key) HTTPS, which share one state, and
prints "PORTS <http> <https>" once both listen. Serves until stdin closes or it is killed.

Cloud API:
  /api/v1/Licencing/CheckApplicationVersion    the body and status set by /_set check=, check_status=
  /api/v1/Licencing/GetApplicationDownloadURL  the body set by /_set url=; held until /_release
                                               while hold_url=1
Installer host:
  /files/<name>?size=N&hold=K&nolength=1  N bytes of the pattern of write_pattern(); with hold,
               &cut=C                     the first K bytes, then the rest after /_release;
                                          nolength sends no length; with cut, the connection
                                          closes after C bytes, short of the announced length
  /missing/<name>                         404 Not Found with a small HTML page
  /redirect/<name>?to=URL                 302 to URL
  /redirect/<name>?loop=1                 302 to itself, for ever
Control (not logged):
  /_reset, /_set?..., /_release, /_log (JSON list of the logged request targets)
"""
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>"


CYCLE = bytes((i * 7 + 3) % 256 for i in range(256))
SPAN = CYCLE * 257


def write_pattern(out, start, end):
    """Writes bytes start to end of the installer pattern, byte i being (i * 7 + 3) % 256."""
    while start < end:
        count = min(end - start, 65536)
        offset = start % 256
        out.write(SPAN[offset:offset + count])
        start += count


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.check_body = '{"Code": "OK", "Description": "Up to date"}'
        self.check_status = 200
        self.url_body = '{"URL": ""}'
        self.hold_url = False
        self.released = threading.Event()
        self.log = []


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/_"):
            self.control(url.path, query)
            return
        with STATE.lock:
            STATE.log.append(self.path)
            released = STATE.released
        if url.path == "/api/v1/Licencing/CheckApplicationVersion":
            with STATE.lock:
                status, body = STATE.check_status, STATE.check_body
            self.send(status, body)
        elif url.path == "/api/v1/Licencing/GetApplicationDownloadURL":
            with STATE.lock:
                hold, body = STATE.hold_url, STATE.url_body
            if hold:
                released.wait(60)
            self.send(200, body)
        elif url.path.startswith("/files/"):
            self.serve_file(query, released)
        elif url.path.startswith("/missing/"):
            self.send(404, NOT_FOUND_PAGE, "text/html")
        elif url.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path if query.get("loop") == "1" else query.get("to", "/"))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send(404, '{"title": "Not Found"}')

    def serve_file(self, query, released):
        size = int(query.get("size", "1000"))
        hold = int(query.get("hold", "-1"))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if query.get("nolength") == "1":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        cut = int(query.get("cut", "-1"))
        if cut >= 0:
            write_pattern(self.wfile, 0, cut)
            self.wfile.flush()
            self.close_connection = True
            return
        if hold >= 0:
            write_pattern(self.wfile, 0, hold)
            self.wfile.flush()
            released.wait(60)
            sent = hold
        write_pattern(self.wfile, sent, size)

    def control(self, path, query):
        with STATE.lock:
            if path == "/_reset":
                STATE.reset()
            elif path == "/_set":
                if "check" in query:
                    STATE.check_body = query["check"]
                if "check_status" in query:
                    STATE.check_status = int(query["check_status"])
                if "url" in query:
                    STATE.url_body = query["url"]
                if "hold_url" in query:
                    STATE.hold_url = query["hold_url"] == "1"
            elif path == "/_release":
                STATE.released.set()
            log = json.dumps(STATE.log)
        self.send(200, log if path == "/_log" else "{}")


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    serve(plain)
    https_port = 0
    if "--cert" in sys.argv:
        secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1],
                                sys.argv[sys.argv.index("--key") + 1])
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        serve(secure)
        https_port = secure.server_address[1]
    print("PORTS %d %d" % (plain.server_address[1], https_port), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
