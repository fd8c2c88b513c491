#!/usr/bin/env python3
"""Local sign-in service: the part of the hosted auth API the page's auth client
calls (under /auth/v1/), plus the browser sign-in page /tavlo that hands a
session back to the sidebar's loopback receiver.

    python3 dev/signin/server.py --port 47312
"""

import argparse
import ipaddress
import json
import os
import re
import secrets
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlencode, urlsplit, urlunsplit

from auth_store import AuthError, AuthStore, b64url, normalise_email
import pages

DEFAULT_PORT = 47312
# The publishable key is public by design (it ships inside the page build);
# this one only identifies the local stand-in.
DEFAULT_ANON_KEY = "sb_publishable_tavlo_local_dev_standin_key_001"
DEFAULT_DEMO_EMAIL = "producer@tavlo.example"
API_VERSION = "2024-01-01"
MAX_BODY = 1 << 20
STATE_RE = re.compile(r"^[A-Za-z0-9._~-]{1,128}$")
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def redirect_allowed(url: str, extra_prefixes) -> bool:
    """Sessions travel in the redirect, so only local pages or listed prefixes get one."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return False
    if parts.scheme == "tavlo":
        return True
    if parts.scheme in ("http", "https") and parts.hostname in LOOPBACK_HOSTS:
        return True
    return any(url.startswith(p) for p in extra_prefixes)


def handoff_text(session: dict) -> str:
    payload = {
        "access_token": session["access_token"],
        "refresh_token": session["refresh_token"],
        "email": session["user"]["email"],
    }
    return "tavlo-session:" + b64url(json.dumps(payload, separators=(",", ":")).encode())


def receiver_url(port: int, state: str, token: str) -> str:
    return f"http://127.0.0.1:{port}/callback?state={quote(state, safe='')}&token={quote(token, safe='')}"


class BadRequest(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavloDevSignin/1"

    # --- plumbing ------------------------------------------------------------

    @property
    def store(self) -> AuthStore:
        return self.server.store

    def log_message(self, fmt, *args):
        sys.stderr.write("[signin] %s %s\n" % (self.address_string(), fmt % args))

    def _split(self):
        parts = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        return parts.path, query

    def _cors(self):
        origin = self.headers.get("Origin")
        self.send_header("Access-Control-Allow-Origin", origin or "*")
        self.send_header("Vary", "Origin")
        self.send_header("Access-Control-Expose-Headers", "X-Supabase-Api-Version")

    def _send(self, status, body=b"", content_type="application/json", headers=(), cors=False):
        self.send_response(status)
        if cors:
            self._cors()
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            self.wfile.write(body)

    def _api_json(self, status, obj):
        body = json.dumps(obj).encode()
        self._send(status, body, headers=[("X-Supabase-Api-Version", API_VERSION)], cors=True)

    def _api_error(self, err: AuthError):
        self._api_json(err.status, {"code": err.code, "error_code": err.code, "msg": err.message})

    def _html(self, status, body, headers=()):
        self._send(status, body, "text/html; charset=utf-8", headers)

    def _redirect(self, location, status=303):
        self._send(status, b"", "text/plain", [("Location", location)])

    def _read_body(self):
        """Reads the body before anything can answer, so a refused request
        never leaves bytes behind on a kept-alive connection."""
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            raise BadRequest("body too large or without a valid length")
        self._raw = self.rfile.read(length) if length else b""

    def _body(self) -> bytes:
        return self._raw

    def _json_body(self) -> dict:
        try:
            data = json.loads(self._body() or b"{}")
        except (ValueError, UnicodeDecodeError):
            raise AuthError(400, "bad_json", "Could not parse request body as JSON") from None
        if not isinstance(data, dict):
            raise AuthError(400, "bad_json", "Could not parse request body as JSON")
        return data

    def _check_apikey(self, query):
        key = self.headers.get("apikey") or query.get("apikey")
        if not key:
            raise AuthError(401, "no_api_key", "No API key found in request")
        if not secrets.compare_digest(key.encode(), self.server.anon_key.encode()):
            raise AuthError(401, "invalid_api_key", "Invalid API key")

    def _bearer(self) -> str:
        auth = self.headers.get("Authorization") or ""
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            raise AuthError(401, "no_authorization", "This endpoint requires a valid Bearer token")
        return token.strip()

    # --- dispatch -------------------------------------------------------------

    def do_OPTIONS(self):
        path, _ = self._split()
        if not path.startswith("/auth/v1/"):
            self._send(404, b'{"error":"not found"}')
            return
        requested = self.headers.get("Access-Control-Request-Headers")
        headers = [
            ("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"),
            ("Access-Control-Allow-Headers", requested or "authorization, apikey, content-type, x-client-info, x-supabase-api-version"),
            ("Access-Control-Max-Age", "600"),
        ]
        if self.headers.get("Access-Control-Request-Private-Network"):
            headers.append(("Access-Control-Allow-Private-Network", "true"))
        self._send(204, headers=headers, cors=True)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    ROUTES = {
        ("GET", "/auth/v1/user"): "api_user",
        ("POST", "/auth/v1/otp"): "api_otp",
        ("POST", "/auth/v1/verify"): "api_verify",
        ("POST", "/auth/v1/token"): "api_token",
        ("POST", "/auth/v1/logout"): "api_logout",
        ("GET", "/auth/v1/authorize"): "browser_authorize",
        ("GET", "/tavlo"): "browser_page",
        ("POST", "/tavlo"): "browser_submit",
        ("GET", "/dev/last-code"): "dev_last_code",
    }

    def _dispatch(self, method):
        path, query = self._split()
        name = self.ROUTES.get((method, path.rstrip("/") or "/"))
        self._raw = b""
        try:
            if method == "POST":
                self._read_body()
            if name is None:
                if path.startswith("/auth/v1/"):
                    raise AuthError(404, "not_found", "Not Found")
                self._send(404, b'{"error":"not found"}')
                return
            if name.startswith("api_"):
                self._check_apikey(query)
            getattr(self, name)(query)
        except AuthError as err:
            self._api_error(err)
        except BadRequest as err:
            self._send(400, json.dumps({"error": str(err)}).encode())

    # --- auth API -------------------------------------------------------------

    def api_otp(self, query):
        body = self._json_body()
        if "email" not in body:
            raise AuthError(400, "validation_failed", "Only an email address is supported for sign-in codes")
        create = body.get("create_user", True) is not False
        code = self.store.issue_code(body.get("email"), create_user=create)
        email = normalise_email(body["email"])
        # The console plays the mailbox.
        print(f"[signin] code for {email}: {code}", flush=True)
        self._api_json(200, {})

    def api_verify(self, query):
        body = self._json_body()
        if body.get("type") not in ("email", "magiclink", "signup"):
            raise AuthError(400, "validation_failed", "Only email codes can be verified here")
        if "email" not in body or "token" not in body:
            raise AuthError(400, "validation_failed", "Verify requires an email and a token")
        self._api_json(200, self.store.verify_code(body["email"], body["token"]))

    def api_token(self, query):
        grant = query.get("grant_type")
        body = self._json_body()
        if grant == "refresh_token":
            self._api_json(200, self.store.refresh(body.get("refresh_token")))
        elif grant == "pkce":
            self._api_json(200, self.store.exchange_auth_code(body.get("auth_code"), body.get("code_verifier")))
        else:
            raise AuthError(400, "validation_failed", "Unsupported grant type")

    def api_user(self, query):
        _, user = self.store.user_for_token(self._bearer())
        self._api_json(200, user)

    def api_logout(self, query):
        scope = query.get("scope", "global")
        if scope not in ("global", "local", "others"):
            raise AuthError(400, "validation_failed", "Unsupported logout scope")
        claims = self.store.verify_jwt(self._bearer())
        self.store.sign_out(claims, scope)
        self._send(204, headers=[("X-Supabase-Api-Version", API_VERSION)], cors=True)

    # --- browser sign-in ---------------------------------------------------------

    def browser_authorize(self, query):
        if query.get("provider") != "google":
            self._html(400, pages.message_page("Sign-in unavailable", "Only Google sign-in is offered here."))
            return
        forward = {"redirect_to": query.get("redirect_to", "")}
        for key in ("code_challenge", "code_challenge_method"):
            if query.get(key):
                forward[key] = query[key]
        # Google itself is out of reach here: the demo-user page stands in for it.
        self._redirect("/tavlo?" + urlencode(forward), status=302)

    def _target(self, params) -> dict:
        """Where a finished sign-in goes: the desktop receiver or a redirect address."""
        if "desktop_port" in params or "desktop_state" in params:
            port, state = params.get("desktop_port", ""), params.get("desktop_state", "")
            if not port.isdigit() or not 1 <= int(port) <= 65535:
                raise BadRequest("desktop_port must be a port number")
            if not STATE_RE.match(state):
                raise BadRequest("desktop_state is missing or malformed")
            return {"desktop_port": str(int(port)), "desktop_state": state}
        redirect_to = params.get("redirect_to", "")
        if not redirect_to:
            raise BadRequest("desktop_port and desktop_state, or redirect_to, are required")
        if not redirect_allowed(redirect_to, self.server.redirect_prefixes):
            raise BadRequest("redirect_to is not an allowed address")
        target = {"redirect_to": redirect_to}
        if params.get("code_challenge"):
            target["code_challenge"] = params["code_challenge"]
            target["code_challenge_method"] = params.get("code_challenge_method") or "plain"
        return target

    def _finish(self, target, email):
        email = normalise_email(email or DEFAULT_DEMO_EMAIL)
        if "desktop_port" in target:
            session = self.store.sign_in_demo(email)
            print(f"[signin] browser sign-in for {email} handed to 127.0.0.1:{target['desktop_port']}", flush=True)
            location = receiver_url(int(target["desktop_port"]), target["desktop_state"], handoff_text(session))
        elif "code_challenge" in target:
            code = self.store.issue_auth_code(email, target["code_challenge"], target["code_challenge_method"])
            location = _with_query(target["redirect_to"], {"code": code})
        else:
            session = self.store.sign_in_demo(email)
            location = _with_fragment(target["redirect_to"], {
                "access_token": session["access_token"],
                "expires_at": session["expires_at"],
                "expires_in": session["expires_in"],
                "refresh_token": session["refresh_token"],
                "token_type": "bearer",
            })
        self._redirect(location)

    def _browser_error(self, err):
        self._html(400, pages.message_page("Sign-in link not valid", str(err)))

    def browser_page(self, query):
        try:
            target = self._target(query)
            if query.get("auto") == "1":
                self._finish(target, query.get("email"))
                return
        except (BadRequest, AuthError) as err:
            self._browser_error(err)
            return
        where = "the Tavlo sidebar" if "desktop_port" in target else urlsplit(target["redirect_to"]).netloc
        self._html(200, pages.sign_in_page(target, query.get("email") or DEFAULT_DEMO_EMAIL, where))

    def browser_submit(self, query):
        try:
            form = {k: v[-1] for k, v in parse_qs(self._body().decode("utf-8", "replace")).items()}
            self._finish(self._target(form), form.get("email"))
        except (BadRequest, AuthError) as err:
            self._browser_error(err)

    # --- development helpers -----------------------------------------------------

    def dev_last_code(self, query):
        if not is_loopback(self.client_address[0]):
            self._send(403, b'{"error":"loopback only"}')
            return
        code = self.store.last_code(query.get("email", ""))
        if code is None:
            self._send(404, b'{"error":"no code for that address"}')
        else:
            self._send(200, json.dumps({"email": normalise_email(query["email"]), "code": code}).encode())


def _with_query(url, params):
    parts = urlsplit(url)
    query = parts.query + ("&" if parts.query else "") + urlencode(params)
    return urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


def _with_fragment(url, params):
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, parts.path, parts.query, urlencode(params)))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local sign-in service for Tavlo development.")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--access-ttl", type=int, default=3600, help="access token lifetime in seconds")
    args = parser.parse_args(argv)

    secret = os.environ.get("DEV_AUTH_JWT_SECRET", "").encode()
    if not secret:
        # No built-in signing key: without one configured, tokens only live as long as this process.
        secret = secrets.token_bytes(32)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    server.store = AuthStore(secret, f"http://127.0.0.1:{port}/auth/v1", args.access_ttl)
    server.anon_key = os.environ.get("DEV_AUTH_ANON_KEY", "").strip() or DEFAULT_ANON_KEY
    server.redirect_prefixes = [p.strip() for p in os.environ.get("DEV_AUTH_REDIRECT_URLS", "").split(",") if p.strip()]
    print(f"listening on http://127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
