"""HTML of the browser sign-in page. Self-contained: no scripts, no outside resources."""

from html import escape

STYLE = """
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#111214;color:#f4f4f5;
font:14px/1.5 system-ui,sans-serif}
main{width:min(360px,90vw);background:#181a1f;border-radius:14px;padding:22px;
box-shadow:0 0 0 1px rgba(255,255,255,.14)}
h1{font-size:18px;margin:0 0 6px}p{color:#a3a7b3;margin:0 0 16px}
label{display:block;font-size:12px;color:#a3a7b3;margin-bottom:4px}
input{box-sizing:border-box;width:100%;height:34px;border-radius:6px;border:0;padding:0 10px;
background:#0d0e11;color:#f4f4f5;box-shadow:0 0 0 1px rgba(255,255,255,.14);margin-bottom:14px}
button{width:100%;height:36px;border:0;border-radius:6px;background:#f5ad42;color:#111214;
font-weight:600;cursor:pointer}
.note{font-size:12px;color:#7d8290;margin:14px 0 0}
"""


def _document(title: str, body: str) -> bytes:
    return (
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        f"<title>{escape(title)}</title><style>{STYLE}</style></head>"
        f"<body><main>{body}</main></body></html>"
    ).encode("utf-8")


def sign_in_page(hidden: dict, default_email: str, destination: str) -> bytes:
    fields = "".join(
        f'<input type="hidden" name="{escape(k)}" value="{escape(v)}">' for k, v in hidden.items()
    )
    body = (
        "<h1>Sign in to Tavlo</h1>"
        "<p>Local development sign-in. Continue as a demo producer; no password is needed.</p>"
        '<form method="post" action="/tavlo">'
        f"{fields}"
        '<label for="email">Email address</label>'
        f'<input id="email" name="email" type="email" required value="{escape(default_email)}">'
        '<button type="submit">Continue</button>'
        "</form>"
        f'<p class="note">The session goes to {escape(destination)}.</p>'
    )
    return _document("Sign in to Tavlo", body)


def message_page(title: str, message: str) -> bytes:
    return _document(title, f"<h1>{escape(title)}</h1><p>{escape(message)}</p>")
