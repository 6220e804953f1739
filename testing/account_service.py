#!/usr/bin/env python3
"""Fake account service for tests: the account service's JSON API under /api/v1/.

Usage: account_service.py --state DIR [--files DIR] [--pki DIR]

Built on https_server.py: the same "ready port=N hang_port=M ca=PATH" line,
state folder, request log (every request, its body included), endpoints and
fault switches (faults.json; they act on the answers given here too).

Routes under /api/v1/:

| method | path                              | answer |
|--------|-----------------------------------|--------|
| POST   | launcher/ping                     | 204 for a JSON object whose install_id is a string, else 422 |
| POST   | auth/login                        | AuthResult for a known e-mail (any letter case) and password, else 401 invalid_credentials |
| POST   | auth/refresh                      | AuthResult with a new refresh token (the old one is spent), else 401 invalid_refresh_token |
| POST   | auth/logout                       | 204 for a live access token (it and its refresh token end), else 401 unauthenticated |
| POST   | launch-tokens                     | 201 {"token"} for a live access token, else 401 unauthenticated |
| GET    | releases/{channel}/latest         | the channel's Release, else 404 not_found |
| GET    | auth/oauth/{provider}/redirect    | the browser page: 302 to return_to with state and code, signup or error |
| POST   | auth/oauth/token                  | AuthResult for an unused code whose PKCE verifier matches, else 400 invalid_grant |
| POST   | auth/oauth/signup/preview         | SignupPreview for a live sign-up code and its verifier, else 400 |
| POST   | auth/oauth/signup                 | AuthResult and a new account, else 400 signup_expired / 409 email_in_use |
| any    | anything else                     | 404 with the envelope {"message": "Not found.", "code": "not_found"} |

Request checks (all API routes but the ping): User-Agent "ZembrithalLauncher/<version>"
(or one of the switch "user_agents"),
Accept "application/json", a bearer token exactly where the call takes one, and
a compact JSON body with keys in ascending order (exactly the call's keys, each of
its type) where the call has a body, none elsewhere. A failed check answers
400 {"message": <what failed>, "code": "bad_request"}.

Switches: DIR/service.json (read at every request; replace it in one step):

| key              | meaning |
|------------------|---------|
| `accounts`       | [{"id", "email", "password"}]; default one account, id "1", player@example.com, "hunter2" |
| `refresh_tokens` | "always" (default), "remember" (only when the body's remember is true) or "never" |
| `refuse`         | {path below /api/v1/: refusal}: that call is refused after its checks pass |
| `releases`       | {channel: Release}; default a "live" release |
| `launch_token`   | the text every launch-tokens answer gives as its token; default "launch-N" |
| `oauth`          | the redirect page's outcome: {"outcome": "code" (default), "signup" or "error", "error": code, "account": id, "display_name", "suggested_email"} |
| `user_agents`    | the User-Agent values taken; default only the one above |

A refusal is {"status" (default 400), "code", "message", "errors"} sent as an
envelope, or without "code" a "body" text (default empty) sent as text/html.

Canned answers: DIR/answers.json (read at every request; replace it in one
step) maps a path (without the query) to the answer given in place of the
route's own, without its checks, for example

    {"/api/v1/auth/login": {"status": 401,
                            "json": {"message": "m", "code": "unauthenticated"}}}

with `status` (default 200), `json` (sent compact) or `body` (a text; neither:
empty), `content_type` (default application/json) and `headers` ([name, value]).

GET /service/state answers what the service holds: accounts, live access and
refresh tokens, and the codes it issued with whether they were used.
"""

import base64
import hashlib
import json
import os
import re
import secrets
import sys
import threading
from urllib.parse import urlencode

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_server import TestHandler, run  # noqa: E402

API_PREFIX = "/api/v1/"


def launcher_version():
    """The launcher's version: ZB_LAUNCHER_VERSION as the tests pass it, else
    the project version of the CMakeLists.txt beside this folder."""
    given = os.environ.get("ZB_LAUNCHER_VERSION")
    if given:
        return given
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt"),
              encoding="utf-8") as f:
        found = re.search(r"project\([^)]*\bVERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        sys.exit("account_service.py: no launcher version (ZB_LAUNCHER_VERSION or the project's)")
    return found.group(1)


USER_AGENT = "ZembrithalLauncher/" + launcher_version()
PROVIDERS = {"discord": "discord", "steam": "steam"}
RETURN_TO = re.compile(r"http://127\.0\.0\.1:[1-9][0-9]{0,4}/callback")
TOKEN = re.compile(r"[A-Za-z0-9_-]{43}")

DEFAULT_ACCOUNTS = [{"id": "1", "email": "player@example.com", "password": "hunter2"}]
DEFAULT_RELEASES = {
    "live": {
        "channel": "live",
        "version": "1.0.0",
        "manifest_url": "https://127.0.0.1/live/1.0.0/manifest.json",
        "published_at": "2024-05-01T10:00:00Z",
    }
}

# The body of each call: its keys and their JSON types.
BODIES = {
    "auth/login": {"device_name": str, "email": str, "password": str, "remember": bool},
    "auth/refresh": {"device_name": str, "refresh_token": str},
    "auth/oauth/token": {"code": str, "code_verifier": str, "device_name": str, "remember": bool},
    "auth/oauth/signup/preview": {"code_verifier": str, "signup_code": str},
    "auth/oauth/signup": {"code_verifier": str, "device_name": str, "email": str, "password": str,
                          "remember": bool, "signup_code": str},
}
BEARER = {"auth/logout", "launch-tokens"}


def envelope(message, code, errors=None):
    value = {"message": message, "code": code}
    if errors is not None:
        value["errors"] = errors
    return value


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class Refused(Exception):
    """Ends a handler with an error answer."""

    def __init__(self, status, message, code):
        super().__init__(message)
        self.status, self.message, self.code = status, message, code


class ServiceState:
    """What the service has handed out, for the life of the process."""

    def __init__(self):
        self.lock = threading.Lock()
        self.created = []          # accounts made by sign-ups
        self.access = {}           # access token -> (account id, refresh token or None)
        self.refresh = {}          # refresh token -> account id
        self.codes = {}            # authorization code -> {challenge, account, provider, used}
        self.signups = {}          # sign-up code -> {challenge, provider, display_name, suggested_email, used}
        self.counter = 0

    def next_name(self, prefix):
        self.counter += 1
        return f"{prefix}-{self.counter}-{secrets.token_hex(4)}"

    def snapshot(self):
        with self.lock:
            return {
                "created_accounts": list(self.created),
                "access_tokens": sorted(self.access),
                "refresh_tokens": sorted(self.refresh),
                "codes": {c: v["used"] for c, v in self.codes.items()},
                "signup_codes": {c: v["used"] for c, v in self.signups.items()},
            }


class AccountService(TestHandler):
    ROUTES = [("GET", r"/service/state", "handle_state"),
              ("*", re.escape(API_PREFIX) + r".*", "handle_api")] + TestHandler.ROUTES

    # (method or "*", regex of the path below /api/v1/, method name)
    API_ROUTES = [
        ("POST", r"launcher/ping", "handle_ping"),
        ("POST", r"auth/login", "handle_login"),
        ("POST", r"auth/refresh", "handle_refresh"),
        ("POST", r"auth/logout", "handle_logout"),
        ("POST", r"launch-tokens", "handle_launch_token"),
        ("GET", r"releases/(.+)/latest", "handle_release"),
        ("GET", r"auth/oauth/([^/]+)/redirect", "handle_redirect_page"),
        ("POST", r"auth/oauth/token", "handle_token"),
        ("POST", r"auth/oauth/signup/preview", "handle_preview"),
        ("POST", r"auth/oauth/signup", "handle_signup"),
    ]
    # The browser's page and the ping are not the launcher's API calls.
    UNCHECKED = {"handle_ping", "handle_redirect_page"}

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
                    self.run_route(below, name, route)
                    return
        self.reply_json(404, envelope("Not found.", "not_found"))

    def run_route(self, below, name, route):
        try:
            if name not in self.UNCHECKED:
                self.check_request(below)
                refusal = self.switches().get("refuse", {}).get(below)
                if refusal is not None:
                    self.reply_refusal(refusal)
                    return
            getattr(self, name)(route)
        except Refused as r:
            self.reply_json(r.status, envelope(r.message, r.code))

    def handle_state(self, match):
        self.reply_json(200, self.service().snapshot())

    # --- plumbing -------------------------------------------------------------

    def service(self):
        server = self.server
        if not hasattr(server, "service_state"):
            with server.log_lock:
                if not hasattr(server, "service_state"):
                    server.service_state = ServiceState()
        return server.service_state

    def read_json_file(self, name):
        try:
            with open(os.path.join(self.server.state_dir, name)) as f:
                value = json.load(f)
        except (OSError, ValueError):
            return {}
        return value if isinstance(value, dict) else {}

    def canned_answers(self):
        return self.read_json_file("answers.json")

    def switches(self):
        return self.read_json_file("service.json")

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

    def reply_refusal(self, refusal):
        status = int(refusal.get("status", 400))
        if "code" in refusal:
            self.reply_json(status, envelope(refusal.get("message", "Refused."), refusal["code"],
                                             refusal.get("errors")))
        else:
            self.reply(status, refusal.get("body", "").encode(), content_type="text/html")

    def json_body(self):
        """The request body as JSON, or None when it is none."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def check_request(self, below):
        def bad(message):
            raise Refused(400, message, "bad_request")

        if self.headers.get("User-Agent") not in self.switches().get("user_agents", [USER_AGENT]):
            bad(f"User-Agent is {self.headers.get('User-Agent')!r}")
        if self.headers.get_all("Accept") != ["application/json"]:
            bad(f"Accept is {self.headers.get_all('Accept')!r}")
        authorization = self.headers.get_all("Authorization") or []
        if below in BEARER:
            if len(authorization) != 1 or not authorization[0].startswith("Bearer "):
                bad(f"Authorization is {authorization!r}")
        elif authorization:
            bad("Authorization sent to a call without a token")
        keys = BODIES.get(below)
        if keys is None:
            if self.body or self.headers.get("Content-Type"):
                bad("a body sent to a call without one")
            return
        if self.headers.get("Content-Type") != "application/json":
            bad(f"Content-Type is {self.headers.get('Content-Type')!r}")
        body = self.json_body()
        if not isinstance(body, dict):
            bad("the body is no JSON object")
        canonical = json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        if self.body != canonical.encode("utf-8"):
            bad(f"the body is not compact JSON with sorted keys: {self.body.decode('utf-8', 'replace')}")
        if set(body) != set(keys):
            bad(f"the body has the keys {sorted(body)}, not {sorted(keys)}")
        for key, kind in keys.items():
            if type(body[key]) is not kind:
                bad(f"{key} is not a {kind.__name__}")
        self.request_body = body

    def bearer(self):
        return self.headers.get("Authorization")[len("Bearer "):]

    def accounts(self):
        listed = self.switches().get("accounts", DEFAULT_ACCOUNTS)
        with self.service().lock:
            return list(listed) + list(self.service().created)

    def account(self, account_id):
        for a in self.accounts():
            if a["id"] == account_id:
                return a
        raise Refused(500, f"no account {account_id}", "server_error")

    def issue(self, account, remember=True):
        """A sign-in answer for the account, with tokens the service now knows."""
        mode = self.switches().get("refresh_tokens", "always")
        state = self.service()
        with state.lock:
            access = state.next_name("access")
            refresh = None
            if mode == "always" or (mode == "remember" and remember):
                refresh = state.next_name("refresh")
                state.refresh[refresh] = account["id"]
            state.access[access] = (account["id"], refresh)
        answer = {"access_token": access, "account": {"id": account["id"], "email": account["email"]}}
        if refresh is not None:
            answer["refresh_token"] = refresh
        self.reply_json(200, answer)

    # --- the service's routes -------------------------------------------------

    def handle_ping(self, match):
        # The body itself is in the request log.
        body = self.json_body()
        if not isinstance(body, dict) or not isinstance(body.get("install_id"), str):
            self.reply_json(422, envelope("The ping is malformed.", "invalid_ping",
                                          {"install_id": ["The install id is required."]}))
            return
        self.reply(204, b"")

    def handle_login(self, match):
        body = self.request_body
        for a in self.accounts():
            # The service's own spelling of the e-mail is what it answers.
            if a["email"].lower() == body["email"].lower() and a["password"] == body["password"]:
                self.issue(a, body["remember"])
                return
        raise Refused(401, "The email or password is incorrect.", "invalid_credentials")

    def handle_refresh(self, match):
        state = self.service()
        with state.lock:
            account_id = state.refresh.pop(self.request_body["refresh_token"], None)
        if account_id is None:
            raise Refused(401, "Your session has expired. Please log in.", "invalid_refresh_token")
        self.issue(self.account(account_id))

    def handle_logout(self, match):
        state = self.service()
        with state.lock:
            held = state.access.pop(self.bearer(), None)
            if held is not None and held[1] is not None:
                state.refresh.pop(held[1], None)
        if held is None:
            raise Refused(401, "Please log in.", "unauthenticated")
        self.reply(204, b"")

    def handle_launch_token(self, match):
        state = self.service()
        with state.lock:
            held = state.access.get(self.bearer())
            token = state.next_name("launch")
        if held is None:
            raise Refused(401, "Please log in.", "unauthenticated")
        self.reply_json(201, {"token": self.switches().get("launch_token", token)})

    def handle_release(self, match):
        release = self.switches().get("releases", DEFAULT_RELEASES).get(match.group(1))
        if release is None:
            raise Refused(404, "Not found.", "not_found")
        self.reply_json(200, release)

    def handle_redirect_page(self, match):
        """The page the launcher sends the browser to: checks the query, then
        redirects to the loopback callback as the outcome switch says."""
        provider = PROVIDERS.get(match.group(1))
        if provider is None:
            raise Refused(404, "Not found.", "not_found")
        pairs = [tuple(p.split("=", 1)) if "=" in p else (p, "") for p in self.path.split("?", 1)[-1].split("&")]
        names = [name for name, _ in pairs]
        query = self.query
        problems = []
        if names != ["client", "return_to", "state", "code_challenge", "code_challenge_method"]:
            problems.append(f"query keys {names}")
        if query.get("client") != "launcher":
            problems.append("client is not launcher")
        if not RETURN_TO.fullmatch(query.get("return_to", "")):
            problems.append(f"return_to {query.get('return_to')!r}")
        if not TOKEN.fullmatch(query.get("state", "")):
            problems.append("state is no random token")
        if not TOKEN.fullmatch(query.get("code_challenge", "")):
            problems.append("code_challenge is no S256 challenge")
        if query.get("code_challenge_method") != "S256":
            problems.append("code_challenge_method is not S256")
        if problems:
            self.reply(400, ("; ".join(problems)).encode(), content_type="text/plain")
            return
        oauth = self.switches().get("oauth", {})
        outcome = oauth.get("outcome", "code")
        state = self.service()
        with state.lock:
            if outcome == "code":
                value = state.next_name("code")
                state.codes[value] = {"challenge": query["code_challenge"], "provider": provider,
                                      "account": oauth.get("account", "1"), "used": False}
                extra = ("code", value)
            elif outcome == "signup":
                value = state.next_name("signup")
                state.signups[value] = {"challenge": query["code_challenge"], "provider": provider,
                                        "display_name": oauth.get("display_name"),
                                        "suggested_email": oauth.get("suggested_email"), "used": False}
                extra = ("signup", value)
            else:
                extra = ("error", oauth.get("error", "oauth_failed"))
        location = query["return_to"] + "?" + urlencode([("state", query["state"]), extra])
        self.reply(302, b"", [("Location", location)], content_type="text/html")

    def spend_code(self, table, code, verifier, missing_code, missing_message):
        """Looks a code up and checks its verifier; a code is spent once looked at."""
        state = self.service()
        with state.lock:
            entry = table.get(code)
            if entry is None or entry["used"]:
                raise Refused(400, missing_message, missing_code)
            if table is state.codes:
                entry["used"] = True
        if s256(verifier) != entry["challenge"]:
            raise Refused(400, "The code verifier does not match.", "invalid_grant")
        return entry

    def handle_token(self, match):
        body = self.request_body
        entry = self.spend_code(self.service().codes, body["code"], body["code_verifier"],
                                "invalid_grant", "The sign-in code is not valid.")
        self.issue(self.account(entry["account"]), body["remember"])

    def handle_preview(self, match):
        body = self.request_body
        entry = self.spend_code(self.service().signups, body["signup_code"], body["code_verifier"],
                                "signup_expired", "The sign-up code is not valid.")
        self.reply_json(200, {"provider": entry["provider"], "display_name": entry["display_name"],
                              "suggested_email": entry["suggested_email"]})

    def handle_signup(self, match):
        body = self.request_body
        state = self.service()
        entry = self.spend_code(state.signups, body["signup_code"], body["code_verifier"],
                                "signup_expired", "The sign-up code is not valid.")
        if any(a["email"].lower() == body["email"].lower() for a in self.accounts()):
            raise Refused(409, "This email is already in use.", "email_in_use")
        with state.lock:
            if entry["used"]:
                raise Refused(400, "The sign-up code is not valid.", "signup_expired")
            entry["used"] = True
            account = {"id": state.next_name("account"), "email": body["email"], "password": body["password"]}
            state.created.append(account)
        self.issue(account, body["remember"])


if __name__ == "__main__":
    run(AccountService)  # takes the same command line as https_server.py
