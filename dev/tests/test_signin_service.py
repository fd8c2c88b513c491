"""The local sign-in service, driven over HTTP as the page's auth client and
the sidebar's browser sign-in would drive it."""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, urlencode, urlsplit

REPO = Path(__file__).resolve().parents[2]
SIGNIN = REPO / "dev" / "signin" / "server.py"
ANON_KEY = "sb_publishable_tavlo_local_dev_standin_key_001"
START_TIMEOUT = 30


class ServerProcess:
    """A stand-in started on an ephemeral port; its console lines are collected."""

    def __init__(self, script, *args, env=None):
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, str(script), "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=self._stderr, stdin=subprocess.DEVNULL,
            text=True, encoding="utf-8", env={**os.environ, **(env or {})},
        )
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()
        line = self.wait_for_line(lambda l: l.startswith("listening on "))
        self.url = line.split(" ", 2)[2].strip()

    def _drain(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, predicate, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.proc.poll() is not None:
                    self._stderr.seek(0)
                    raise AssertionError(f"no expected line; got {self.lines!r}; stderr: {self._stderr.read()[-2000:]!r}")
                self._cond.wait(remaining)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())
FOLLOW = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(method, url, body=None, headers=None, follow=False, form=False):
    """Returns (status, headers, parsed JSON or raw bytes)."""
    headers = dict(headers or {})
    data = None
    if body is not None:
        if form:
            data = urlencode(body).encode()
            headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        else:
            data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
    request = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        response = (FOLLOW if follow else DIRECT).open(request, timeout=30)
    except urllib.error.HTTPError as err:
        response = err
    with response:
        raw = response.read()
        ctype = response.headers.get("Content-Type", "")
        payload = json.loads(raw) if raw and ctype.startswith("application/json") else raw
        return response.status, response.headers, payload


def api(server, method, path, body=None, token=None, key=ANON_KEY):
    headers = {"apikey": key} if key else {}
    if token:
        headers["Authorization"] = "Bearer " + token
    return call(method, server.url + "/auth/v1" + path, body, headers)


def sign_in(server, email):
    """The e-mailed-code sign-in; returns the session."""
    status, _, _ = api(server, "POST", "/otp", {"email": email, "create_user": True, "data": {}})
    assert status == 200, status
    status, _, found = call("GET", server.url + "/dev/last-code?" + urlencode({"email": email}))
    assert status == 200, found
    status, _, session = api(server, "POST", "/verify", {"email": email, "token": found["code"], "type": "email"})
    assert status == 200, session
    return session


def jwt_claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def make_jwt(claims, secret):
    def enc(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    head = enc({"alg": "HS256", "typ": "JWT"}) + "." + enc(claims)
    sig = hmac.new(secret.encode(), head.encode(), hashlib.sha256).digest()
    return head + "." + base64.urlsafe_b64encode(sig).rstrip(b"=").decode()


class LoopbackReceiver:
    """The sidebar's loopback receiver as far as the sign-in page sees it:
    GET /callback with state and token, answered 200 when the state matches."""

    def __init__(self, state):
        received = self.received = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                query = parse_qs(parts.query)
                ok = parts.path == "/callback" and query.get("state") == [state] and query.get("token")
                if ok:
                    received.append(query["token"][0])
                body = b"Connected to Tavlo" if ok else b"Invalid OAuth state or missing token."
                self.send_response(200 if ok else 400)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def parse_handoff(text):
    prefix = "tavlo-session:"
    assert text.startswith(prefix), text
    data = text[len(prefix):].replace("-", "+").replace("_", "/")
    return json.loads(base64.b64decode(data + "=" * (-len(data) % 4)))


SECRET = "test-signing-secret"


class SignInServiceTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess(SIGNIN, env={"DEV_AUTH_JWT_SECRET": SECRET, "DEV_AUTH_ANON_KEY": ""})
        self.addCleanup(self.server.stop)

    def test_code_sign_in_user_refresh_rotation(self):
        email = "Beat.Maker@Example.com"
        session = sign_in(self.server, email)
        self.server.wait_for_line(lambda l: l.startswith("[signin] code for beat.maker@example.com: "))

        claims = jwt_claims(session["access_token"])
        self.assertEqual(claims["email"], "beat.maker@example.com")
        self.assertEqual(claims["aud"], "authenticated")
        self.assertEqual(claims["role"], "authenticated")
        self.assertEqual(claims["sub"], session["user"]["id"])
        self.assertAlmostEqual(claims["exp"], time.time() + 3600, delta=60)
        self.assertEqual(session["token_type"], "bearer")
        self.assertEqual(session["expires_at"], claims["exp"])

        status, _, user = api(self.server, "GET", "/user", token=session["access_token"])
        self.assertEqual((status, user["email"], user["id"]), (200, "beat.maker@example.com", claims["sub"]))

        status, _, fresh = api(self.server, "POST", "/token?grant_type=refresh_token", {"refresh_token": session["refresh_token"]})
        self.assertEqual(status, 200, fresh)
        self.assertNotEqual(fresh["refresh_token"], session["refresh_token"])
        self.assertEqual(api(self.server, "GET", "/user", token=fresh["access_token"])[0], 200)

        # A rotated token coming back is refused and ends the whole session.
        status, _, err = api(self.server, "POST", "/token?grant_type=refresh_token", {"refresh_token": session["refresh_token"]})
        self.assertEqual((status, err["code"]), (400, "refresh_token_already_used"))
        status, _, err = api(self.server, "GET", "/user", token=fresh["access_token"])
        self.assertEqual((status, err["code"]), (403, "session_not_found"))
        self.assertEqual(api(self.server, "POST", "/token?grant_type=refresh_token", {"refresh_token": fresh["refresh_token"]})[0], 400)

    def test_sign_out_scopes(self):
        first = sign_in(self.server, "a@tavlo.example")
        second = sign_in(self.server, "a@tavlo.example")
        other = sign_in(self.server, "b@tavlo.example")

        status, _, _ = api(self.server, "POST", "/logout?scope=local", token=first["access_token"])
        self.assertEqual(status, 204)
        self.assertEqual(api(self.server, "GET", "/user", token=first["access_token"])[0], 403)
        self.assertEqual(api(self.server, "GET", "/user", token=second["access_token"])[0], 200)

        third = sign_in(self.server, "a@tavlo.example")
        self.assertEqual(api(self.server, "POST", "/logout", token=third["access_token"])[0], 204)  # global
        for session in (second, third):
            self.assertEqual(api(self.server, "GET", "/user", token=session["access_token"])[0], 403)
            self.assertEqual(api(self.server, "POST", "/token?grant_type=refresh_token", {"refresh_token": session["refresh_token"]})[0], 400)
        self.assertEqual(api(self.server, "GET", "/user", token=other["access_token"])[0], 200)

    def test_wrong_codes_are_refused_and_burn_the_code(self):
        email = "guess@tavlo.example"
        self.assertEqual(api(self.server, "POST", "/otp", {"email": email})[0], 200)
        code = call("GET", self.server.url + "/dev/last-code?email=" + quote(email))[2]["code"]
        wrong = f"{(int(code) + 1) % 1_000_000:06d}"
        status, _, err = api(self.server, "POST", "/verify", {"email": email, "token": wrong, "type": "email"})
        self.assertEqual((status, err["code"], err["msg"]), (403, "otp_expired", "Token has expired or is invalid"))
        # One miss leaves the code usable...
        self.assertEqual(api(self.server, "POST", "/verify", {"email": email, "token": code, "type": "email"})[0], 200)
        # ...and it works only once.
        self.assertEqual(api(self.server, "POST", "/verify", {"email": email, "token": code, "type": "email"})[0], 403)

        api(self.server, "POST", "/otp", {"email": email})
        code = call("GET", self.server.url + "/dev/last-code?email=" + quote(email))[2]["code"]
        wrong = f"{(int(code) + 1) % 1_000_000:06d}"
        for _ in range(5):
            api(self.server, "POST", "/verify", {"email": email, "token": wrong, "type": "email"})
        self.assertEqual(api(self.server, "POST", "/verify", {"email": email, "token": code, "type": "email"})[0], 403)

    def test_refused_requests(self):
        session = sign_in(self.server, "c@tavlo.example")
        claims = jwt_claims(session["access_token"])
        expired = make_jwt({**claims, "exp": int(time.time()) - 10}, SECRET)
        forged = make_jwt({**claims, "exp": int(time.time()) + 600}, "some-other-secret")
        cases = [
            ("no apikey", "POST", "/otp", {"email": "x@tavlo.example"}, None, None, 401),
            ("wrong apikey", "POST", "/otp", {"email": "x@tavlo.example"}, None, "sb_publishable_wrong", 401),
            ("wrong apikey on user", "GET", "/user", None, session["access_token"], "sb_publishable_wrong", 401),
            ("malformed email", "POST", "/otp", {"email": "not-an-address"}, None, ANON_KEY, 400),
            ("no sign-up allowed", "POST", "/otp", {"email": "new@tavlo.example", "create_user": False}, None, ANON_KEY, 422),
            ("no bearer", "GET", "/user", None, None, ANON_KEY, 401),
            ("expired token", "GET", "/user", None, expired, ANON_KEY, 403),
            ("forged token", "GET", "/user", None, forged, ANON_KEY, 403),
            ("garbage token", "GET", "/user", None, "abc.def.ghi", ANON_KEY, 403),
            ("unknown refresh token", "POST", "/token?grant_type=refresh_token", {"refresh_token": "nope"}, None, ANON_KEY, 400),
            ("unsupported grant", "POST", "/token?grant_type=password", {"email": "c@tavlo.example", "password": "x"}, None, ANON_KEY, 400),
        ]
        for name, method, path, body, token, key, expected in cases:
            with self.subTest(name):
                status, _, err = api(self.server, method, path, body, token=token, key=key)
                self.assertEqual(status, expected, err)
                self.assertIsInstance(err.get("msg"), str)
        # Refusals leave a kept-alive connection usable; the session still works.
        self.assertEqual(api(self.server, "GET", "/user", token=session["access_token"])[0], 200)
        self.assertEqual(call("GET", self.server.url + "/dev/last-code?email=nobody@tavlo.example")[0], 404)

    def test_cors_preflight_from_the_page(self):
        status, headers, _ = call("OPTIONS", self.server.url + "/auth/v1/otp", headers={
            "Origin": "tavlo://app",
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "apikey, content-type, x-client-info, x-supabase-api-version",
        })
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "tavlo://app")
        self.assertIn("POST", headers["Access-Control-Allow-Methods"])
        self.assertIn("apikey", headers["Access-Control-Allow-Headers"])
        status, headers, _ = api(self.server, "POST", "/otp", {"email": "d@tavlo.example"})
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")

    def test_desktop_handoff_by_redirect(self):
        receiver = LoopbackReceiver("0123456789abcdef0123456789abcdef")
        self.addCleanup(receiver.close)
        query = f"desktop_port={receiver.port}&desktop_state=0123456789abcdef0123456789abcdef"

        # The page a person sees: a form that posts back here.
        status, _, page = call("GET", f"{self.server.url}/tavlo?{query}")
        self.assertEqual(status, 200)
        self.assertIn(b'method="post"', page)
        self.assertIn(b"producer@tavlo.example", page)
        self.assertNotIn(b"<script", page)

        # A scripted browser follows the redirects all the way to the receiver.
        status, _, body = call("GET", f"{self.server.url}/tavlo?{query}&auto=1", follow=True)
        self.assertEqual((status, body), (200, b"Connected to Tavlo"))
        handoff = parse_handoff(receiver.received[-1])
        self.assertEqual(handoff["email"], "producer@tavlo.example")
        status, _, user = api(self.server, "GET", "/user", token=handoff["access_token"])
        self.assertEqual((status, user["email"]), (200, "producer@tavlo.example"))
        self.assertEqual(api(self.server, "POST", "/token?grant_type=refresh_token", {"refresh_token": handoff["refresh_token"]})[0], 200)

        # The person's form submission ends at the receiver the same way.
        status, headers, _ = call("POST", self.server.url + "/tavlo", {
            "desktop_port": str(receiver.port), "desktop_state": "0123456789abcdef0123456789abcdef",
            "email": "Someone@Tavlo.example"}, form=True)
        self.assertEqual(status, 303)
        location = urlsplit(headers["Location"])
        self.assertEqual((location.scheme, location.netloc, location.path), ("http", f"127.0.0.1:{receiver.port}", "/callback"))
        token = parse_qs(location.query)["token"][0]
        self.assertEqual(parse_handoff(token)["email"], "someone@tavlo.example")

    def test_bad_sign_in_page_requests(self):
        for query in ("desktop_port=0&desktop_state=abc",
                      "desktop_port=70000&desktop_state=abc",
                      "desktop_port=5000",
                      "desktop_port=5000&desktop_state=a%20b",
                      "redirect_to=https%3A%2F%2Fevil.example%2F",
                      "redirect_to=http%3A%2F%2F127.0.0.1%40evil.example%2F",
                      ""):
            with self.subTest(query):
                status, headers, _ = call("GET", f"{self.server.url}/tavlo?{query}&auto=1")
                self.assertEqual(status, 400)
                self.assertNotIn("Location", headers)

    def test_google_redirect_implicit_and_pkce(self):
        back = "http://127.0.0.1:47311/"
        status, headers, _ = call("GET", f"{self.server.url}/auth/v1/authorize?provider=google&redirect_to={quote(back, safe='')}")
        self.assertEqual(status, 302)
        page = headers["Location"]
        self.assertTrue(page.startswith("/tavlo?"), page)
        status, headers, _ = call("GET", f"{self.server.url}{page}&auto=1")
        self.assertEqual(status, 303)
        target = urlsplit(headers["Location"])
        self.assertEqual(f"{target.scheme}://{target.netloc}{target.path}", back)
        fragment = parse_qs(target.fragment)
        self.assertEqual(fragment["token_type"], ["bearer"])
        self.assertEqual(api(self.server, "GET", "/user", token=fragment["access_token"][0])[0], 200)

        verifier = "v" * 50
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        status, headers, _ = call("GET", f"{self.server.url}/auth/v1/authorize?provider=google&redirect_to={quote(back, safe='')}"
                                         f"&code_challenge={challenge}&code_challenge_method=s256")
        status, headers, _ = call("GET", f"{self.server.url}{headers['Location']}&auto=1")
        code = parse_qs(urlsplit(headers["Location"]).query)["code"][0]
        status, _, err = api(self.server, "POST", "/token?grant_type=pkce", {"auth_code": code, "code_verifier": "w" * 50})
        self.assertEqual(status, 400, err)
        # A failed exchange burns the code, so run the flow again for the good verifier.
        status, headers, _ = call("GET", f"{self.server.url}/tavlo?redirect_to={quote(back, safe='')}"
                                         f"&code_challenge={challenge}&code_challenge_method=s256&auto=1")
        code = parse_qs(urlsplit(headers["Location"]).query)["code"][0]
        status, _, session = api(self.server, "POST", "/token?grant_type=pkce", {"auth_code": code, "code_verifier": verifier})
        self.assertEqual((status, session["user"]["email"]), (200, "producer@tavlo.example"))
        self.assertEqual(api(self.server, "POST", "/token?grant_type=pkce", {"auth_code": code, "code_verifier": verifier})[0], 404)


if __name__ == "__main__":
    unittest.main()
