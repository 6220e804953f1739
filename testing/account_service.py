#!/usr/bin/env python3
"""Fake account service for tests: the account service's JSON API under /api/v1/.

Usage: account_service.py --state DIR [--files DIR] [--pki DIR]

Built on https_server.py: the same "ready port=N hang_port=M ca=PATH" line,
state folder, request log (every request, its body included), endpoints and
fault switches (faults.json; they act on the answers given here too).

Routes under /api/v1/ (the service's own; more are added as tests need them):

| method | path                  | answer |
|--------|-----------------------|--------|
| POST   | /api/v1/launcher/ping | 204 for a JSON object whose install_id is a string, else 422 with an envelope |
| any    | anything else         | 404 with the envelope {"message": "Not found.", "code": "not_found"} |

Canned answers: DIR/answers.json (read at every request; replace it in one
step) maps a path (without the query) to the answer given in place of the
route's own, for example

    {"/api/v1/auth/login": {"status": 401,
                            "json": {"message": "m", "code": "unauthenticated"}},
     "/api/v1/releases/live/latest": {"status": 500, "body": "<html></html>",
                                      "content_type": "text/html"}}

| key            | meaning |
|----------------|---------|
| `status`       | the status (default 200) |
| `json`         | any JSON value, sent compact as application/json |
| `body`         | a text sent as it is (UTF-8), in place of `json`; neither: an empty body |
| `content_type` | the Content-Type (default application/json) |
| `headers`      | a list of [name, value] pairs sent after the others |
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_server import TestHandler, run  # noqa: E402

API_PREFIX = "/api/v1/"


def envelope(message, code, errors=None):
    value = {"message": message, "code": code}
    if errors is not None:
        value["errors"] = errors
    return value


class AccountService(TestHandler):
    ROUTES = [("*", re.escape(API_PREFIX) + r".*", "handle_api")] + TestHandler.ROUTES

    # (method or "*", regex of the path below /api/v1/, method name)
    API_ROUTES = [
        ("POST", r"launcher/ping", "handle_ping"),
    ]

    def handle_api(self, match):
        path = self.path.split("?", 1)[0]
        canned = self.canned_answers().get(path)
        if canned is not None:
            self.reply_canned(canned)
            return
        below = path[len(API_PREFIX):]
        for method, pattern, name in self.API_ROUTES:
            if method in ("*", self.command):
                route = re.fullmatch(pattern, below)
                if route:
                    getattr(self, name)(route)
                    return
        self.reply_json(404, envelope("Not found.", "not_found"))

    def canned_answers(self):
        try:
            with open(os.path.join(self.server.state_dir, "answers.json")) as f:
                answers = json.load(f)
        except (OSError, ValueError):
            return {}
        return answers if isinstance(answers, dict) else {}

    def reply_canned(self, canned):
        if "body" in canned:
            body = canned["body"].encode()
        elif "json" in canned:
            body = json.dumps(canned["json"], separators=(",", ":")).encode()
        else:
            body = b""
        headers = [tuple(h) for h in canned.get("headers", [])]
        self.reply(int(canned.get("status", 200)), body, headers,
                   content_type=canned.get("content_type", "application/json"))

    def json_body(self):
        """The request body as JSON, or None when it is none."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    # --- the service's routes -------------------------------------------------

    def handle_ping(self, match):
        # The body itself is in the request log.
        body = self.json_body()
        if not isinstance(body, dict) or not isinstance(body.get("install_id"), str):
            self.reply_json(422, envelope("The ping is malformed.", "invalid_ping",
                                          {"install_id": ["The install id is required."]}))
            return
        self.reply(204, b"")


if __name__ == "__main__":
    run(AccountService)  # takes the same command line as https_server.py
