#!/usr/bin/env python3
"""A small HTTP(S) server for the API client tests, bound to 127.0.0.1 on a free port.

Prints "PORT <n>" on the first line of stdout once it listens, then serves until stdin closes
(the test process ended) or it is killed.

  /echo/...               200, a JSON description of the request as the server parsed it
  /reply?status=&body=&ctype=  that status and body; ctype "none" sends no Content-Type
  /hang                   reads the request and never answers
  /slow?chunks=&gap_ms=   200, the body "x" * chunks, one byte every gap_ms
  /big?bytes=             200, that many bytes of "a"
  /stream?bytes=          the same, chunked, with no length announced
  /hold, /release         /hold answers only after a /release has been answered
  /count                  200, how many requests (other than /count) the server has seen
  /latin1-declared        UTF-8 bytes under a declared iso-8859-1 charset

Usage: api_test_server.py [--cert CERT --key KEY]
"""
import email.parser
import email.policy
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RELEASED = threading.Event()
COUNT_LOCK = threading.Lock()
COUNT = [0]


def parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields = []
    for part in message.iter_parts():
        fields.append({
            "name": part.get_param("name", header="content-disposition"),
            "value": part.get_payload(decode=True).decode("utf-8"),
            "content_type": part.get("Content-Type"),
            "filename": part.get_filename(),
        })
    return fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        if self.path != "/count":
            with COUNT_LOCK:
                COUNT[0] += 1
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/echo"):
            content_type = self.headers.get("Content-Type", "")
            described = {
                "method": self.command,
                "target": self.path,
                "query": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            if content_type.startswith("application/x-www-form-urlencoded"):
                described["form"] = urllib.parse.parse_qsl(body.decode("ascii"),
                                                           keep_blank_values=True)
            if content_type.startswith("multipart/form-data"):
                described["multipart"] = parse_multipart(content_type, body)
            self.send(200, json.dumps(described, ensure_ascii=False))
        elif url.path == "/reply":
            ctype = query.get("ctype", "text/plain")
            self.send(int(query.get("status", "200")), query.get("body", ""),
                      None if ctype == "none" else ctype)
        elif url.path == "/hang":
            threading.Event().wait(120)
        elif url.path == "/slow":
            chunks = int(query.get("chunks", "5"))
            gap = int(query.get("gap_ms", "300")) / 1000.0
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(chunks))
            self.end_headers()
            for _ in range(chunks):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(gap)
        elif url.path == "/big":
            self.send(200, b"a" * int(query.get("bytes", "0")), "text/plain")
        elif url.path == "/stream":
            # Chunked, so the length is known only at the end.
            remaining = int(query.get("bytes", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while remaining > 0:
                    size = min(remaining, 65536)
                    self.wfile.write(b"%x\r\n" % size + b"a" * size + b"\r\n")
                    remaining -= size
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif url.path == "/hold":
            RELEASED.wait(60)
            self.send(200, '{"held": true}')
        elif url.path == "/release":
            self.send(200, '{"released": true}')
            RELEASED.set()
        elif url.path == "/count":
            with COUNT_LOCK:
                self.send(200, str(COUNT[0]), "text/plain")
        elif url.path == "/latin1-declared":
            self.send(200, "Crème brûlée", "text/plain; charset=iso-8859-1")
        else:
            self.send(404, '{"title": "Not Found"}')

    do_GET = handle_any
    do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "--cert" in sys.argv:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1],
                                sys.argv[sys.argv.index("--key") + 1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
