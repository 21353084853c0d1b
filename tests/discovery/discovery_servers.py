#!/usr/bin/env python3
"""Servers the discovery tests search for. Each binds one loopback address, prints
"ready <port>" once it listens, and exits when its standard input closes (so it never outlives
the test).

  health  --bind A --port P [--answers FILE] [--cert C --key K]
      An HTTP(S) server. FILE maps path prefixes to answers
      {"/x/": {"status": 503, "reason": "...", "type": "...", "body": "..."}}; the longest
      matching prefix answers, anything else gets 200 {"Status":"Healthy"}. Every request is
      printed as one JSON line {"path": ..., "headers": [[name, value], ...]}.
  silent  --bind A --port P
      Accepts TCP connections and never says a word.
  forward --bind A --port P --to A2:P2|unix:PATH
      Relays every connection to A2:P2 or to the Unix socket PATH, so a second address answers
      like the first (over the socket, the server sees no client address).
"""
import argparse
import http.server
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import sys
import threading


def require_loopback(address):
    if not ipaddress.ip_address(address).is_loopback:
        sys.exit(f"refusing to use {address}: the discovery tests stay on loopback")


def announce(port):
    print(f"ready {port}", flush=True)


def exit_with_stdin():
    def watch():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def run_health(args):
    answers = {}
    if args.answers:
        with open(args.answers, encoding="utf-8") as handle:
            answers = json.load(handle)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock:
                print(json.dumps({"path": self.path, "headers": list(self.headers.items())}), flush=True)
            answer = {"status": 200, "reason": "OK", "type": "application/json", "body": '{"Status":"Healthy"}'}
            best = -1
            for prefix, candidate in answers.items():
                if self.path.startswith(prefix) and len(prefix) > best:
                    best, answer = len(prefix), candidate
            body = answer.get("body", "").encode("utf-8")
            self.send_response(answer.get("status", 200), answer.get("reason"))
            self.send_header("Content-Type", answer.get("type", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

        def finish_request(self, request, client_address):
            # The handshake runs on the connection's own thread, so a port probe that connects
            # and leaves cannot hold up the next client.
            if context is not None:
                try:
                    request = context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
            super().finish_request(request, client_address)

        def handle_error(self, request, client_address):
            pass

    server = Server((args.bind, args.port), Handler)
    announce(server.server_address[1])
    server.serve_forever()


def listener(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.bind, args.port))
    sock.listen(512)
    return sock


def run_silent(args):
    sock = listener(args)
    announce(sock.getsockname()[1])
    held = []
    while True:
        connection, _ = sock.accept()
        held.append(connection)


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def connect_upstream(target):
    if target.startswith("unix:"):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        upstream.connect(target[len("unix:"):])
        return upstream
    host, port = target.rsplit(":", 1)
    return socket.create_connection((host, int(port)))


def run_forward(args):
    if not args.to.startswith("unix:"):
        require_loopback(args.to.rsplit(":", 1)[0])
    sock = listener(args)
    announce(sock.getsockname()[1])
    while True:
        client, _ = sock.accept()
        try:
            upstream = connect_upstream(args.to)
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["health", "silent", "forward"])
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--answers")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--to")
    args = parser.parse_args()
    require_loopback(args.bind)
    exit_with_stdin()
    try:
        {"health": run_health, "silent": run_silent, "forward": run_forward}[args.mode](args)
    except OSError as error:
        sys.exit(f"cannot listen on {args.bind}:{args.port}: {error}")


if __name__ == "__main__":
    main()
