#!/usr/bin/env python3
"""Patch server for tests: a release folder over HTTPS, with fault switches.

Usage: patch_server.py --state DIR [--release DIR] [--files DIR] [--pki DIR]

Built on https_server.py: the same "ready port=N hang_port=M ca=PATH" line,
state folder, request log, endpoints and fault switches. In addition

  GET /live/PATH   the file PATH of the release folder (--release; default
                   the files folder), byte-exact with Content-Length and
                   Range as the base answers it; 404 for a missing file or a
                   folder. Percent-escapes in PATH are decoded.

so a release made by publish_release.py with --out DIR is found at
/live/<version>/manifest.json and its chunks at /live/chunks/<aa>/<64 hex>,
which is where the default chunk_base "../chunks/" leads.

An extra switch in DIR/faults.json (with the base's; `paths` and `first`
limit them all):

| key       | effect |
|-----------|--------|
| `corrupt` | true: release files are served with every byte inverted (same length, so only the hash tells) |

For example {"status": 503, "first": 2, "paths": ["/live/chunks/"]} fails
every chunk twice before serving it, and {"cut_after_bytes": 100, "first": 1}
breaks off each file's first download after 100 bytes.
"""

import argparse
import os
import sys
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_server import TestHandler, run  # noqa: E402

INVERT = bytes(255 - i for i in range(256))


class PatchServer(TestHandler):
    ROUTES = TestHandler.ROUTES + [("GET", r"/live/(.+)", "handle_release")]

    release_dir = None

    def handle_release(self, match):
        root = os.path.realpath(self.release_dir or self.server.files_dir)
        path = os.path.realpath(os.path.join(root, unquote(match.group(1))))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, b"not found\n", content_type="text/plain")
            return
        with open(path, "rb") as f:
            body = f.read()
        if self.faults.get("corrupt"):
            body = body.translate(INVERT)
        self.reply(200, body, ranged=True)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--release")
    ours, rest = parser.parse_known_args()
    if ours.release:
        os.makedirs(ours.release, exist_ok=True)
        PatchServer.release_dir = ours.release
    run(PatchServer, rest)


if __name__ == "__main__":
    main()
