#!/usr/bin/env python3
"""Launcher-update host for tests: a release folder over HTTPS.

Usage: update_server.py --state DIR [--release DIR] [--files DIR] [--pki DIR]

Built on https_server.py: the same "ready port=N hang_port=M ca=PATH" line,
state folder, request log, endpoints and fault switches. In addition

  GET /launcher/PATH   the file PATH of the release folder (--release;
                       default DIR/release), byte-exact; 404 for a missing
                       file or a folder. ".json" files go out as
                       application/json, everything else as
                       application/octet-stream.

The test writes the folder: latest.json (the release description) and the
packages it names, for instance packages/<name>, at
https://127.0.0.1:N/launcher/packages/<name>. The server only reads the
folder at each request, so a test may replace files between requests.
"""

import argparse
import os
import sys
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_server import TestHandler, run  # noqa: E402


class UpdateServer(TestHandler):
    ROUTES = [("GET", r"/launcher/(.+)", "handle_launcher")] + TestHandler.ROUTES

    release_dir = None

    def handle_launcher(self, match):
        root = os.path.realpath(self.release_dir or os.path.join(self.server.state_dir, "release"))
        path = os.path.realpath(os.path.join(root, unquote(match.group(1))))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, b"not found\n", content_type="text/plain")
            return
        with open(path, "rb") as f:
            body = f.read()
        kind = "application/json" if path.endswith(".json") else "application/octet-stream"
        self.reply(200, body, content_type=kind)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--release")
    ours, rest = parser.parse_known_args()
    if ours.release:
        os.makedirs(ours.release, exist_ok=True)
        UpdateServer.release_dir = ours.release
    run(UpdateServer, rest)


if __name__ == "__main__":
    main()
