#!/usr/bin/env python3
"""A small logging HTTP proxy for tests: CONNECT tunnels and absolute-URI requests.

Usage: http_proxy.py --state DIR

Listens on 127.0.0.1 with a port chosen by the system, prints
"ready port=N" once it listens, and appends one line per request to
DIR/proxy.log: the method and the target as the client sent them
("CONNECT 127.0.0.1:4433", "GET http://127.0.0.1:8080/x"). An absolute-URI
request is forwarded with "Connection: close" and the answer relayed until the
origin closes. Ends when its standard input reaches end of file.
"""

import argparse
import os
import socket
import sys
import threading
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_server import watch_stdin  # noqa: E402

_log_lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def pipe(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, log_path):
    with conn:
        lines, rest = read_head(conn)
        if not lines:
            return
        method, target, version = (lines[0].split(" ") + ["", ""])[:3]
        with _log_lock, open(log_path, "a") as f:
            f.write(f"{method} {target}\n")
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)))
            except (OSError, ValueError):
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            with upstream:
                relay(conn, upstream)
            return
        url = urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        path = (url.path or "/") + (f"?{url.query}" if url.query else "")
        headers = [h for h in lines[1:]
                   if not h.lower().startswith(("proxy-", "connection:", "keep-alive:"))]
        head = "\r\n".join([f"{method} {path} {version}", *headers, "Connection: close", "", ""])
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80))
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with upstream:
            upstream.sendall(head.encode("latin-1") + rest)
            relay(conn, upstream)


def relay(client, upstream):
    back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
    back.start()
    pipe(client, upstream)
    back.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()
    os.makedirs(args.state, exist_ok=True)
    log_path = os.path.join(args.state, "proxy.log")
    open(log_path, "a").close()
    watch_stdin()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"ready port={listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
