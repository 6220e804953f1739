#!/usr/bin/env python3
"""The website and launcher-update host for tests: the devlog feed and a
release folder over HTTPS.

Usage: update_server.py --state DIR [--files DIR] [--pki DIR] [--release DIR]
                        [--devlog FILE] [--port N]
                        [--offer VERSION --package FILE --secret-key FILE
                         [--notes TEXT]]

Built on https_server.py: the same "ready port=N hang_port=M ca=PATH" line,
state folder, request log, endpoints and fault switches. In addition

  GET /en/devlog.rss   the devlog feed: --devlog, by default
                       testing/devlog/devlog.rss beside this script, read at
                       each request (application/rss+xml).
  GET /launcher/PATH   the file PATH of the release folder (--release;
                       default DIR/release), byte-exact; 404 for a missing
                       file or a folder. ".json" files go out as
                       application/json, everything else as
                       application/octet-stream.

--port listens on that port instead of one the system chooses.

A test writes the release folder itself: latest.json (the release
description) and the packages it names, for instance packages/<name>, at
https://127.0.0.1:N/launcher/packages/<name>. The server only reads the
folder at each request, so a test may replace files between requests.

--offer publishes one release before the server reports ready: a copy of
--package as packages/zembrithal-launcher-VERSION, signed with the minisign
secret key --secret-key (one without password), and latest.json announcing
VERSION for this machine's platform ("linux-x86_64"), with --notes when
given. The same is there as publish_release() for other scripts.
"""

import argparse
import base64
import json
import os
import platform
import shutil
import subprocess
import sys
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_server  # noqa: E402
from https_server import TestHandler  # noqa: E402
from test_ca import make_test_ca  # noqa: E402

DEFAULT_DEVLOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "devlog", "devlog.rss")


def platform_key():
    """The key of this machine in a description's `platforms`, as the launcher looks it up."""
    machine = platform.machine().lower()
    arch = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    return f"linux-{arch}"


def publish_release(release_dir, base_url, version, package, secret_key, notes=None):
    """Copies `package` into the release folder, signs it and writes latest.json.

    `base_url` is the server's "https://127.0.0.1:N". Returns the package's URL.
    """
    packages = os.path.join(release_dir, "packages")
    os.makedirs(packages, exist_ok=True)
    name = f"zembrithal-launcher-{version}"
    target = os.path.join(packages, name)
    shutil.copyfile(package, target)
    os.chmod(target, 0o755)
    signature = target + ".minisig"
    if os.path.exists(signature):
        os.remove(signature)
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", target, "-x", signature,
                    "-t", f"zembrithal launcher {version}"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(signature, "rb") as f:
        signature_b64 = base64.b64encode(f.read()).decode()
    url = f"{base_url}/launcher/packages/{name}"
    description = {"version": version}
    if notes is not None:
        description["notes"] = notes
    description["pub_date"] = "2025-10-14T10:00:00Z"
    description["platforms"] = {platform_key(): {"url": url, "signature": signature_b64}}
    # In one step: the launcher may be reading the old description.
    temporary = os.path.join(release_dir, "latest.json.tmp")
    with open(temporary, "w") as f:
        json.dump(description, f, indent=2)
    os.replace(temporary, os.path.join(release_dir, "latest.json"))
    return url


class UpdateServer(TestHandler):
    ROUTES = [
        ("GET", r"/en/devlog\.rss", "handle_devlog"),
        ("GET", r"/launcher/(.+)", "handle_launcher"),
    ] + TestHandler.ROUTES

    release_dir = None
    devlog = DEFAULT_DEVLOG

    def handle_devlog(self, match):
        try:
            with open(self.devlog, "rb") as f:
                body = f.read()
        except OSError:
            self.reply(404, b"not found\n", content_type="text/plain")
            return
        self.reply(200, body, content_type="application/rss+xml")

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


class UpdateHost(https_server.TestServer):
    port = 0

    def server_bind(self):
        self.server_address = ("127.0.0.1", self.port)
        super().server_bind()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True)
    parser.add_argument("--files")
    parser.add_argument("--pki")
    parser.add_argument("--release")
    parser.add_argument("--devlog", default=DEFAULT_DEVLOG)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--offer", metavar="VERSION")
    parser.add_argument("--package")
    parser.add_argument("--secret-key")
    parser.add_argument("--notes")
    args = parser.parse_args(argv)
    if args.offer and not (args.package and args.secret_key):
        parser.error("--offer needs --package and --secret-key")

    os.makedirs(args.state, exist_ok=True)
    files = args.files or os.path.join(args.state, "files")
    os.makedirs(files, exist_ok=True)
    release = args.release or os.path.join(args.state, "release")
    os.makedirs(release, exist_ok=True)
    UpdateServer.release_dir = release
    UpdateServer.devlog = os.path.abspath(args.devlog)
    UpdateHost.port = args.port
    pki = make_test_ca(args.pki or os.path.join(args.state, "pki"))
    https_server.watch_stdin()
    server = UpdateHost(UpdateServer, args.state, files, pki)
    port = server.server_address[1]
    if args.offer:
        publish_release(release, f"https://127.0.0.1:{port}", args.offer, args.package, args.secret_key, args.notes)
    hang_port = https_server.start_hang_listener()
    print(f"ready port={port} hang_port={hang_port} ca={pki['ca']}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
