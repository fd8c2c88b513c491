#!/usr/bin/env python3
"""A scripted system browser for end-to-end tests (the opener stub's TAVLO_OPENER_BROWSER).

    scripted_browser.py [--log FILE] [--email ADDRESS] URL

Opens URL with `auto=1` (and `email=ADDRESS`) added, so that the sign-in page signs in without
its form, and follows the redirects the way a browser would: the service's /tavlo page, the
sign-in service, then the sidebar's loopback receiver. Only loopback addresses are visited.
Every address visited is appended to FILE as a JSON line {"url", "status"}. Exits 0 when the
last page answered 2xx."""
from __future__ import annotations

import argparse
import json
import sys
import urllib.error
import urllib.parse
import urllib.request

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}
MAX_REDIRECTS = 10


def is_loopback(url: str) -> bool:
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "http" and (parts.hostname or "") in LOOPBACK_HOSTS


def with_query(url: str, extra: dict) -> str:
    parts = urllib.parse.urlsplit(url)
    query = parts.query + ("&" if parts.query else "") + urllib.parse.urlencode(extra)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, parts.fragment))


class NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None  # each hop is followed (and logged) by hand


def visit(url: str, log) -> int:
    opener = urllib.request.build_opener(NoRedirects)
    for _ in range(MAX_REDIRECTS):
        if not is_loopback(url):
            print(f"scripted-browser: not a loopback address: {url}", file=sys.stderr)
            return 1
        try:
            with opener.open(url, timeout=30) as response:
                status, location = response.status, None
                response.read()
        except urllib.error.HTTPError as exc:
            status, location = exc.code, exc.headers.get("Location")
            exc.read()
        if log:
            log.write(json.dumps({"url": url, "status": status}) + "\n")
            log.flush()
        if 300 <= status < 400 and location:
            url = urllib.parse.urljoin(url, location)
            continue
        return 0 if 200 <= status < 300 else 1
    print("scripted-browser: too many redirects", file=sys.stderr)
    return 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--email")
    parser.add_argument("url")
    args = parser.parse_args(argv)
    extra = {"auto": "1"}
    if args.email:
        extra["email"] = args.email
    url = with_query(args.url, extra)
    if args.log:
        with open(args.log, "a", encoding="utf-8") as log:
            return visit(url, log)
    return visit(url, None)


if __name__ == "__main__":
    sys.exit(main())
