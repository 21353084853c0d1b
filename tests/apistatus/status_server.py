#!/usr/bin/env python3
"""A health endpoint for the API status dialog tests, on one loopback address.

  status_server.py --bind A [--port P] [--answers FILE]

Prints "ready <port>" once it listens. FILE maps path prefixes to answers
{"/x/": {"status": 503, "type": "...", "body": "...", "hold": true}}; the longest matching prefix
answers, anything else gets 200 {"Status":"Healthy"}. An answer with "hold" waits until the line
"release" arrives on standard input. Every request is printed as one JSON line
{"path": ..., "headers": [[name, value], ...]} when it arrives. The server exits when its
standard input closes, so it never outlives the test.
"""
import argparse
import http.server
import ipaddress
import json
import os
import sys
import threading

RELEASED = threading.Event()
PRINT_LOCK = threading.Lock()


def watch_stdin():
    for line in sys.stdin:
        if line.strip() == "release":
            RELEASED.set()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--answers")
    args = parser.parse_args()
    if not ipaddress.ip_address(args.bind).is_loopback:
        sys.exit(f"refusing to use {args.bind}: the tests stay on loopback")
    answers = {}
    if args.answers:
        with open(args.answers, encoding="utf-8") as handle:
            answers = json.load(handle)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with PRINT_LOCK:
                print(json.dumps({"path": self.path, "headers": list(self.headers.items())}),
                      flush=True)
            answer = {"status": 200, "type": "application/json", "body": '{"Status":"Healthy"}'}
            best = -1
            for prefix, candidate in answers.items():
                if self.path.startswith(prefix) and len(prefix) > best:
                    best, answer = len(prefix), candidate
            if answer.get("hold"):
                RELEASED.wait(60)
            body = answer.get("body", "").encode("utf-8")
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", answer.get("type", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    try:
        server = Server((args.bind, args.port), Handler)
    except OSError as error:
        sys.exit(f"cannot listen on {args.bind}:{args.port}: {error}")
    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
