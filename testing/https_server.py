#!/usr/bin/env python3
"""The HTTPS test server that local tests run against (see README.md).

Usage: https_server.py --state DIR [--files DIR] [--pki DIR]

Serves on 127.0.0.1 with a port chosen by the system and prints one line,
"ready port=N hang_port=M ca=PATH", once it listens. hang_port accepts TCP
connections and never says a word. The server ends when its standard input
reaches end of file, so it never outlives the test that started it.

DIR/faults.json (read at every request) holds the fault switches,
DIR/requests.log gets one JSON line per request, DIR/pki the test CA unless
--pki names another folder, and DIR/files (or --files) the files served.
"""

import argparse
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ca import make_test_ca  # noqa: E402


def watch_stdin():
    """Ends the process when the parent closes our standard input or dies."""
    def run():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)
    threading.Thread(target=run, daemon=True).start()


def hang_forever():
    while True:
        time.sleep(3600)


class RequestCounter:
    """How often each path was asked for since faults.json was last replaced."""

    def __init__(self):
        self.lock = threading.Lock()
        self.generation = None
        self.counts = {}

    def next_count(self, generation, path):
        with self.lock:
            if generation != self.generation:
                self.generation, self.counts = generation, {}
            self.counts[path] = self.counts.get(path, 0) + 1
            return self.counts[path]


def pattern_bytes(n):
    """Byte i is i % 251, as in the BLAKE3 test vectors."""
    return bytes(i % 251 for i in range(n))


class TestHandler(BaseHTTPRequestHandler):
    """Routes requests to handler methods and applies the fault switches.

    ROUTES lists (method or "*", path regex, method name); the first whose
    regex matches the whole path (without the query) wins. A handler gets the
    re.Match and answers with reply() or reply_json(); self.body, self.query,
    self.record and self.faults are set before it runs.
    """

    protocol_version = "HTTP/1.1"
    server_version = "ZbTestServer/1"

    ROUTES = [
        ("*", r"/echo", "handle_echo"),
        ("*", r"/status/(\d{3})", "handle_status"),
        ("GET", r"/bytes/(\d+)", "handle_bytes"),
        ("GET", r"/redirect", "handle_redirect"),
        ("POST", r"/redirect", "handle_redirect"),
        ("GET", r"/redirect/(\d+)", "handle_redirect_chain"),
        ("GET", r"/loop", "handle_loop"),
        ("GET", r"/header", "handle_header"),
        ("GET", r"/files/(.+)", "handle_file"),
    ]

    # --- plumbing -----------------------------------------------------------

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        split = urlsplit(self.path)
        self.query = {k: v[0] for k, v in parse_qs(split.query, encoding="latin-1").items()}
        self.record = {
            "method": self.command,
            "path": self.path,
            "peer_port": self.client_address[1],
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": self.body.decode("utf-8", "replace"),
        }
        self.server.log_request_record(self.record)
        self.faults = self.first_only(self.server.current_faults(split.path), split.path)
        if self.faults.get("close_without_answer"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        delay = self.faults.get("head_delay_ms")
        if delay:
            self.wait_before_head(delay / 1000)
        if "status" in self.faults:
            code = int(self.faults["status"])
            self.reply(code, f"forced status {code}\n".encode(), content_type="text/plain")
            return
        for method, pattern, name in self.ROUTES:
            if method not in ("*", self.command):
                continue
            match = re.fullmatch(pattern, split.path)
            if match:
                getattr(self, name)(match)
                return
        self.reply(404, b"not found\n", content_type="text/plain")

    counter = RequestCounter()

    def first_only(self, faults, path):
        """With `first` N, the switches apply only to the first N requests of
        each path (query left out) since faults.json was replaced."""
        first = faults.get("first")
        if first is not None and self.counter.next_count(self.faults_generation(), path) > int(first):
            return {}
        return faults

    def faults_generation(self):
        try:
            st = os.stat(os.path.join(self.server.state_dir, "faults.json"))
        except OSError:
            return None
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def wait_before_head(self, seconds):
        """Sleeps; with interim_every_ms, sends a 103 answer at each interval meanwhile."""
        every = self.faults.get("interim_every_ms")
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            if not every or every / 1000 >= left:
                time.sleep(left)
                return
            time.sleep(every / 1000)
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </files/style.css>; rel=preload\r\n\r\n")

    def send_response_only(self, code, message=None):
        """With the status_line switch, sends that text in place of the status line."""
        line = getattr(self, "faults", {}).get("status_line")
        if line is None:
            super().send_response_only(code, message)
            return
        if not hasattr(self, "_headers_buffer"):
            self._headers_buffer = []
        self._headers_buffer.append(line.encode("latin-1") + b"\r\n")

    def reply_json(self, status, value, headers=()):
        body = json.dumps(value, separators=(",", ":")).encode()
        self.reply(status, body, headers, content_type="application/json")

    def reply(self, status, body, headers=(), content_type="application/octet-stream", ranged=False):
        """Sends the answer; with ranged=True a Range request gets a part of body."""
        headers = list(headers)
        wanted = self.headers.get("Range") if ranged and not self.faults.get("ignore_range") else None
        if wanted:
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
            if m:
                first = int(m.group(1))
                last = int(m.group(2)) if m.group(2) else len(body) - 1
                if first >= len(body) or last < first:
                    status, headers = 416, headers + [("Content-Range", f"bytes */{len(body)}")]
                    body = b""
                else:
                    last = min(last, len(body) - 1)
                    status = 206
                    content_range = self.faults.get("content_range", f"bytes {first}-{last}/{len(body)}")
                    headers.append(("Content-Range", content_range))
                    body = body[first:last + 1]
        if ranged:
            headers.append(("Accept-Ranges", "bytes"))
        # 204 and 304 answers carry no body (RFC 9110), or a kept-alive
        # connection would be left holding stray bytes.
        bodiless = status in (204, 304)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if not bodiless:
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not bodiless:
            self.send_body(body)

    def held(self):
        """Whether faults.json still holds this answer back."""
        return "hold_after_bytes" in self.server.current_faults(urlsplit(self.path).path)

    def send_body(self, body):
        f = self.faults
        stall = f.get("stall_after_bytes")
        hold = f.get("hold_after_bytes")
        cut = f.get("cut_after_bytes")
        drip_ms = f.get("drip_ms")
        piece = int(f.get("drip_bytes", 1)) if drip_ms else 65536
        sent = 0
        while True:
            if stall is not None and sent >= stall:
                hang_forever()
            if hold is not None and sent >= hold:
                # Until the test lets the answer go; then the rest at once.
                while self.held():
                    time.sleep(0.02)
                hold = None
                drip_ms, piece = None, 65536
            if cut is not None and sent >= cut:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if sent >= len(body):
                return
            end = min(len(body), sent + piece)
            for limit in (stall, hold, cut):
                if limit is not None and sent < limit:
                    end = min(end, limit)
            self.wfile.write(body[sent:end])
            sent = end
            if drip_ms and sent < len(body):
                time.sleep(drip_ms / 1000)

    # --- handlers -----------------------------------------------------------

    def handle_echo(self, match):
        self.reply_json(200, self.record)

    def handle_status(self, match):
        code = int(match.group(1))
        self.reply(code, f"status {code}\n".encode(), content_type="text/plain")

    def handle_bytes(self, match):
        self.reply(200, pattern_bytes(int(match.group(1))), ranged=True)

    def handle_redirect(self, match):
        status = int(self.query.get("status", "302"))
        self.reply(status, b"", [("Location", self.query.get("to", "/echo"))])

    def handle_redirect_chain(self, match):
        n = int(match.group(1))
        if n == 0:
            self.reply(200, b"done\n", content_type="text/plain")
        else:
            self.reply(302, b"", [("Location", f"/redirect/{n - 1}")])

    def handle_loop(self, match):
        self.reply(302, b"", [("Location", "/loop")])

    def handle_header(self, match):
        """Answers with the header ?name= set to ?value= (percent-escapes are bytes),
        the value repeated ?repeat= times."""
        value = self.query.get("value", "") * int(self.query.get("repeat", "1"))
        self.reply(200, b"", [(self.query.get("name", "X-Test"), value)])

    def handle_file(self, match):
        root = os.path.realpath(self.server.files_dir)
        path = os.path.realpath(os.path.join(root, match.group(1)))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, b"not found\n", content_type="text/plain")
            return
        with open(path, "rb") as f:
            self.reply(200, f.read(), ranged=True)


class TestServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler_class, state_dir, files_dir, pki):
        super().__init__(("127.0.0.1", 0), handler_class)
        self.state_dir = state_dir
        self.files_dir = files_dir
        self.log_lock = threading.Lock()
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(pki["cert"], pki["key"])

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # never speaks holds up nobody else.
        request.settimeout(30)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        tls.settimeout(None)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except OSError:
            pass
        finally:
            tls.close()

    def current_faults(self, path):
        try:
            with open(os.path.join(self.state_dir, "faults.json")) as f:
                faults = json.load(f)
        except (OSError, ValueError):
            return {}
        prefixes = faults.get("paths")
        if prefixes and not any(path.startswith(p) for p in prefixes):
            return {}
        return faults

    def log_request_record(self, record):
        line = json.dumps(record, separators=(",", ":")) + "\n"
        with self.log_lock, open(os.path.join(self.state_dir, "requests.log"), "a") as f:
            f.write(line)


def start_hang_listener():
    """A port that accepts connections and never answers (a hung TLS peer)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []

    def run():
        while True:
            conn, _ = listener.accept()
            held.append(conn)
    threading.Thread(target=run, daemon=True).start()
    return listener.getsockname()[1]


def run(handler_class=TestHandler, argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True)
    parser.add_argument("--files")
    parser.add_argument("--pki")
    args = parser.parse_args(argv)
    os.makedirs(args.state, exist_ok=True)
    files = args.files or os.path.join(args.state, "files")
    os.makedirs(files, exist_ok=True)
    pki = make_test_ca(args.pki or os.path.join(args.state, "pki"))
    watch_stdin()
    server = TestServer(handler_class, args.state, files, pki)
    hang_port = start_hang_listener()
    print(f"ready port={server.server_address[1]} hang_port={hang_port} ca={pki['ca']}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    run()
