#!/usr/bin/env python3
"""A PostgreSQL server stand-in, bound to 127.0.0.1 on a free port, that asks every client for its
password in clear text and refuses the login with a message quoting that password, as a careless
server or driver might.

Prints "PORT <n>" on the first line of stdout once it listens, then serves until stdin closes.
The refusal reads: password "<password>" refused for user "<user>" on port 1433
"""
import socket
import struct
import sys
import threading

SSL_REQUEST = 80877103
GSS_REQUEST = 80877104


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("client left")
        data += chunk
    return data


def serve(conn):
    with conn:
        try:
            while True:
                length, code = struct.unpack("!ii", read_exactly(conn, 8))
                body = read_exactly(conn, length - 8)
                if code in (SSL_REQUEST, GSS_REQUEST):
                    conn.sendall(b"N")
                    continue
                break
            fields = body.split(b"\0")
            params = dict(zip(fields[0::2], fields[1::2]))
            user = params.get(b"user", b"")
            conn.sendall(b"R" + struct.pack("!ii", 8, 3))
            kind = read_exactly(conn, 1)
            (length,) = struct.unpack("!i", read_exactly(conn, 4))
            password = read_exactly(conn, length - 4).rstrip(b"\0")
            if kind != b"p":
                return
            message = b'password "' + password + b'" refused for user "' + user + b'" on port 1433'
            fields = b"SFATAL\0VFATAL\0C28P01\0M" + message + b"\0\0"
            conn.sendall(b"E" + struct.pack("!i", len(fields) + 4) + fields)
        except (ConnectionError, OSError, struct.error):
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
