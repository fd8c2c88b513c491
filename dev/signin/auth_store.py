"""Users, e-mailed codes, sessions and tokens of the local sign-in service.

Everything lives in memory: a restart signs everyone out, which is what a
development stand-in should do.
"""

import base64
import hashlib
import hmac
import json
import re
import secrets
import threading
import time
import uuid
from datetime import datetime, timezone

CODE_TTL_SECONDS = 600
CODE_MAX_ATTEMPTS = 5
AUTH_CODE_TTL_SECONDS = 300
EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")


class AuthError(Exception):
    """An error answered to the client as the hosted service would."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def iso(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).isoformat().replace("+00:00", "Z")


def normalise_email(email) -> str:
    if not isinstance(email, str):
        raise AuthError(400, "validation_failed", "Unable to validate email address: invalid format")
    email = email.strip().lower()
    if not EMAIL_RE.match(email) or len(email) > 254:
        raise AuthError(400, "validation_failed", "Unable to validate email address: invalid format")
    return email


class AuthStore:
    def __init__(self, secret: bytes, issuer: str, access_ttl: int = 3600):
        self._secret = secret
        self.issuer = issuer
        self.access_ttl = access_ttl
        self._lock = threading.Lock()
        self._users = {}  # email -> user record
        self._codes = {}  # email -> {"code", "expires", "attempts"}
        self._last_code = {}  # email -> code, for the dev endpoint only
        self._sessions = {}  # session id -> {"user_id", "email", "refresh"}
        self._refresh = {}  # refresh token -> {"session", "used"}
        self._auth_codes = {}  # PKCE authorisation code -> pending grant

    # --- users -----------------------------------------------------------

    def _user_locked(self, email, provider="email", create=True):
        user = self._users.get(email)
        if user is None:
            if not create:
                return None
            now = time.time()
            user = {
                # Stable per address so a restarted service gives the same id.
                "id": str(uuid.uuid5(uuid.NAMESPACE_URL, "tavlo-dev-user:" + email)),
                "aud": "authenticated",
                "role": "authenticated",
                "email": email,
                "email_confirmed_at": iso(now),
                "phone": "",
                "confirmed_at": iso(now),
                "last_sign_in_at": iso(now),
                "app_metadata": {"provider": provider, "providers": [provider]},
                "user_metadata": {"email": email},
                "identities": [],
                "created_at": iso(now),
                "updated_at": iso(now),
                "is_anonymous": False,
            }
            self._users[email] = user
        return user

    # --- e-mailed codes ----------------------------------------------------

    def issue_code(self, email, create_user=True) -> str:
        email = normalise_email(email)
        with self._lock:
            if email not in self._users and not create_user:
                raise AuthError(422, "otp_disabled", "Signups not allowed for otp")
            code = f"{secrets.randbelow(1_000_000):06d}"
            self._codes[email] = {"code": code, "expires": time.time() + CODE_TTL_SECONDS, "attempts": 0}
            self._last_code[email] = code
            return code

    def last_code(self, email):
        try:
            email = normalise_email(email)
        except AuthError:
            return None
        with self._lock:
            return self._last_code.get(email)

    def verify_code(self, email, token) -> dict:
        email = normalise_email(email)
        invalid = AuthError(403, "otp_expired", "Token has expired or is invalid")
        if not isinstance(token, str):
            raise invalid
        with self._lock:
            entry = self._codes.get(email)
            if entry is None or entry["expires"] < time.time():
                self._codes.pop(email, None)
                raise invalid
            if not hmac.compare_digest(entry["code"], token.strip()):
                entry["attempts"] += 1
                # Six digits are guessable; a handful of tries burns the code.
                if entry["attempts"] >= CODE_MAX_ATTEMPTS:
                    del self._codes[email]
                raise invalid
            del self._codes[email]
            user = self._user_locked(email)
            return self._new_session_locked(user, "otp")

    # --- sessions ----------------------------------------------------------

    def sign_in_demo(self, email, provider="google") -> dict:
        """A session for the browser sign-in page's demo user."""
        email = normalise_email(email)
        with self._lock:
            user = self._user_locked(email, provider=provider)
            return self._new_session_locked(user, "oauth")

    def _new_session_locked(self, user, method) -> dict:
        now = time.time()
        user["last_sign_in_at"] = iso(now)
        session_id = str(uuid.uuid4())
        self._sessions[session_id] = {"user_id": user["id"], "email": user["email"], "method": method, "refresh": None}
        return self._issue_tokens_locked(session_id, user, now)

    def _issue_tokens_locked(self, session_id, user, now) -> dict:
        refresh = secrets.token_urlsafe(24)
        session = self._sessions[session_id]
        session["refresh"] = refresh
        self._refresh[refresh] = {"session": session_id, "used": False}
        exp = int(now) + self.access_ttl
        claims = {
            "iss": self.issuer,
            "sub": user["id"],
            "aud": "authenticated",
            "exp": exp,
            "iat": int(now),
            "email": user["email"],
            "phone": "",
            "app_metadata": user["app_metadata"],
            "user_metadata": user["user_metadata"],
            "role": "authenticated",
            "aal": "aal1",
            "amr": [{"method": session["method"], "timestamp": int(now)}],
            "session_id": session_id,
            "is_anonymous": False,
        }
        return {
            "access_token": self.sign_jwt(claims),
            "token_type": "bearer",
            "expires_in": self.access_ttl,
            "expires_at": exp,
            "refresh_token": refresh,
            "user": dict(user),
        }

    def refresh(self, token) -> dict:
        not_found = AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
        if not isinstance(token, str) or not token:
            raise not_found
        with self._lock:
            entry = self._refresh.get(token)
            if entry is None or entry["session"] not in self._sessions:
                raise not_found
            if entry["used"]:
                # A rotated token coming back means it leaked: end the session.
                self._end_session_locked(entry["session"])
                raise AuthError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
            entry["used"] = True
            session = self._sessions[entry["session"]]
            user = self._users[session["email"]]
            return self._issue_tokens_locked(entry["session"], user, time.time())

    def _end_session_locked(self, session_id):
        self._sessions.pop(session_id, None)
        for token in [t for t, e in self._refresh.items() if e["session"] == session_id]:
            del self._refresh[token]

    def sign_out(self, claims, scope):
        with self._lock:
            own = claims["session_id"]
            if scope == "local":
                ended = [own]
            else:
                ended = [sid for sid, s in self._sessions.items() if s["user_id"] == claims["sub"]]
                if scope == "others":
                    ended = [sid for sid in ended if sid != own]
            for sid in ended:
                self._end_session_locked(sid)

    def user_for_token(self, token) -> tuple:
        """Checks an access token; returns (claims, user)."""
        claims = self.verify_jwt(token)
        with self._lock:
            session = self._sessions.get(claims.get("session_id"))
            if session is None or session["user_id"] != claims.get("sub"):
                raise AuthError(403, "session_not_found", "Session from session_id claim in JWT does not exist")
            return claims, dict(self._users[session["email"]])

    # --- PKCE authorisation codes (browser redirect sign-in) ---------------

    def issue_auth_code(self, email, challenge, method) -> str:
        if method.lower() not in ("s256", "plain"):
            raise AuthError(400, "validation_failed", "Unsupported code challenge method")
        session = self.sign_in_demo(email)
        code = str(uuid.uuid4())
        with self._lock:
            self._auth_codes[code] = {
                "session": session,
                "challenge": challenge,
                "method": method.lower(),
                "expires": time.time() + AUTH_CODE_TTL_SECONDS,
            }
        return code

    def exchange_auth_code(self, code, verifier) -> dict:
        invalid = AuthError(404, "flow_state_not_found", "invalid flow state, no valid flow state found")
        if not isinstance(code, str) or not isinstance(verifier, str) or not verifier:
            raise invalid
        with self._lock:
            grant = self._auth_codes.pop(code, None)
        if grant is None or grant["expires"] < time.time():
            raise invalid
        if grant["method"] == "s256":
            expected = b64url(hashlib.sha256(verifier.encode()).digest())
        else:
            expected = verifier
        if not hmac.compare_digest(expected, grant["challenge"]):
            raise AuthError(400, "bad_code_verifier", "code challenge does not match previously saved code verifier")
        return grant["session"]

    # --- JWT (HS256) -------------------------------------------------------

    def sign_jwt(self, claims) -> str:
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
        payload = b64url(json.dumps(claims, separators=(",", ":")).encode())
        mac = hmac.new(self._secret, f"{header}.{payload}".encode(), hashlib.sha256).digest()
        return f"{header}.{payload}.{b64url(mac)}"

    def verify_jwt(self, token) -> dict:
        bad = AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature")
        if not isinstance(token, str) or token.count(".") != 2:
            raise bad
        header_b64, payload_b64, sig_b64 = token.split(".")
        try:
            header = json.loads(b64url_decode(header_b64))
            claims = json.loads(b64url_decode(payload_b64))
            sig = b64url_decode(sig_b64)
        except (ValueError, json.JSONDecodeError):
            raise bad from None
        if not isinstance(header, dict) or header.get("alg") != "HS256" or not isinstance(claims, dict):
            raise bad
        mac = hmac.new(self._secret, f"{header_b64}.{payload_b64}".encode(), hashlib.sha256).digest()
        if not hmac.compare_digest(mac, sig):
            raise bad
        exp = claims.get("exp")
        if not isinstance(exp, (int, float)) or exp <= time.time():
            raise AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired")
        if claims.get("aud") != "authenticated" or not isinstance(claims.get("session_id"), str):
            raise bad
        return claims
