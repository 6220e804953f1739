#!/usr/bin/env python3
"""A stand-in for the system browser, run in place of xdg-open by tests.

Usage: fake_browser.py URL

Tests put a folder first in PATH that holds an executable named xdg-open
which runs this script with its arguments. It plays the browser of a
Discord/Steam sign-in: it fetches URL (the account service's redirect page,
trusting the CA named by SSL_CERT_FILE), follows the redirect to the loopback
callback on 127.0.0.1, reads the answer and ends. A URL whose host is not on
this computer (a page of the website) is only logged, as a browser that
shows it and ends well.

Environment:

| variable             | meaning |
|----------------------|---------|
| ZB_FAKE_BROWSER_LOG  | file that gets one JSON line per step (appended; nothing is written without it) |
| ZB_FAKE_BROWSER_PLAN | file holding a JSON object of the switches below, read at start; absent keys (or no file) are off |

| switch              | effect |
|---------------------|--------|
| `stay_away`         | log the URL and go nowhere (a player who never finishes) |
| `first`             | list of loopback paths fetched before the callback ("/favicon.ico") |
| `idle_connection`   | open one connection to the callback port that never sends a byte, held until the end |
| `callback_delay_ms` | wait this long before following the redirect |

Log lines, in order:

    {"step": "open", "url": URL}
    {"step": "page", "status": 302, "location": "http://127.0.0.1:N/callback?...", "body": "..."}
    {"step": "extra", "path": "/favicon.ico", "status": 404, "body": "..."}     (one per `first` path)
    {"step": "callback", "status": 200, "headers": [[name, value], ...], "body": "..."}
    {"step": "error", "what": "..."}                                           (when a step fails)
"""

import http.client
import json
import os
import socket
import ssl
import sys
import time
from urllib.parse import urlsplit


def log(entry):
    path = os.environ.get("ZB_FAKE_BROWSER_LOG")
    if not path:
        return
    with open(path, "a") as f:
        f.write(json.dumps(entry, separators=(",", ":")) + "\n")


def fetch(connection, target):
    connection.request("GET", target, headers={"User-Agent": "FakeBrowser/1", "Accept": "text/html"})
    answer = connection.getresponse()
    body = answer.read().decode("utf-8", "replace")
    return answer, body


def loopback_get(port, target):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        return fetch(connection, target)
    finally:
        connection.close()


def main(argv):
    if len(argv) != 2:
        log({"step": "error", "what": f"arguments {argv[1:]}"})
        return 2
    url = argv[1]
    plan = {}
    plan_file = os.environ.get("ZB_FAKE_BROWSER_PLAN")
    if plan_file and os.path.exists(plan_file):
        with open(plan_file) as f:
            plan = json.load(f)
    log({"step": "open", "url": url})
    if plan.get("stay_away"):
        return 0

    page = urlsplit(url)
    if page.hostname not in ("127.0.0.1", "localhost", "::1"):
        return 0
    context = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    connection = http.client.HTTPSConnection(page.hostname, page.port or 443, context=context, timeout=30)
    try:
        answer, body = fetch(connection, page.path + ("?" + page.query if page.query else ""))
    except (OSError, http.client.HTTPException) as e:
        log({"step": "error", "what": f"page: {e}"})
        return 1
    finally:
        connection.close()
    location = answer.getheader("Location")
    log({"step": "page", "status": answer.status, "location": location, "body": body})
    if not location:
        return 0

    target = urlsplit(location)
    if target.hostname != "127.0.0.1" or target.scheme != "http":
        log({"step": "error", "what": f"redirect away from the loopback: {location}"})
        return 1
    port = target.port or 80
    idle = None
    try:
        if plan.get("idle_connection"):
            idle = socket.create_connection(("127.0.0.1", port), timeout=30)
        for path in plan.get("first", []):
            extra, extra_body = loopback_get(port, path)
            log({"step": "extra", "path": path, "status": extra.status, "body": extra_body})
        delay = plan.get("callback_delay_ms")
        if delay:
            time.sleep(delay / 1000)
        callback, callback_body = loopback_get(port, target.path + ("?" + target.query if target.query else ""))
        log({"step": "callback", "status": callback.status, "headers": callback.getheaders(),
             "body": callback_body})
    except (OSError, http.client.HTTPException) as e:
        log({"step": "error", "what": f"callback: {e}"})
        return 1
    finally:
        if idle is not None:
            idle.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
