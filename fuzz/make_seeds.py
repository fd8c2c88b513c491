#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/, one folder per target (small, hand-made inputs
that each reach a different branch of the parser), and the targets' dictionaries of tokens
under fuzz/dict/. Rerun after changing a seed here; the committed files are its output."""
import json
import math
import shutil
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"
DICT = Path(__file__).resolve().parent / "dict"
STATE = "0123456789abcdef0123456789abcdef"  # the state loopback_request_fuzz expects


def chunk(cid: bytes, body: bytes, size=None) -> bytes:
    out = cid + struct.pack("<I", len(body) if size is None else size) + body
    return out + (b"\0" if len(body) % 2 else b"")


def fmt_body(tag, channels, rate, bits, sub=None):
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    if sub is not None:  # extensible: cbSize, valid bits, channel mask, GUID
        body += struct.pack("<HHIH", 22, bits, 3, sub) + bytes(14)
    return body


def riff(*chunks: bytes) -> bytes:
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def sine(n, rate=1.0):
    return [math.sin(i * 0.7 * rate) * 0.8 for i in range(n)]


def pcm(samples, bits):
    if bits == 8:
        return bytes(int(128 + s * 127) for s in samples)
    if bits == 16:
        return b"".join(struct.pack("<h", int(s * 32767)) for s in samples)
    if bits == 24:
        return b"".join(struct.pack("<i", int(s * 8388607))[:3] for s in samples)
    return b"".join(struct.pack("<i", int(s * 2147483647)) for s in samples)


def wav_seeds():
    inf, nan = float("inf"), float("nan")
    floats = sine(20) + [inf, -inf, nan, 2.0, -2.0]
    return {
        "pcm16_mono_16k.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 16000, 16)),
                                   chunk(b"data", pcm(sine(32), 16))),
        "pcm8_stereo_8k.wav": riff(chunk(b"fmt ", fmt_body(1, 2, 8000, 8)),
                                   chunk(b"data", pcm(sine(40), 8))),
        "pcm24_stereo_48k.wav": riff(chunk(b"fmt ", fmt_body(1, 2, 48000, 24)),
                                     chunk(b"data", pcm(sine(96), 24))),
        "pcm32_mono_32k.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 32000, 32)),
                                   chunk(b"data", pcm(sine(64), 32))),
        "float32_mono_44k1.wav": riff(chunk(b"fmt ", fmt_body(3, 1, 44100, 32)),
                                      chunk(b"data", struct.pack(f"<{len(floats)}f", *floats))),
        "float64_mono_22k05.wav": riff(chunk(b"fmt ", fmt_body(3, 1, 22050, 64)),
                                       chunk(b"data", struct.pack(f"<{len(floats)}d", *floats))),
        "extensible_float_96k.wav": riff(chunk(b"fmt ", fmt_body(65534, 2, 96000, 32, sub=3)),
                                         chunk(b"data", struct.pack("<24f", *sine(24)))),
        "data_before_fmt_odd_chunk.wav": riff(chunk(b"data", pcm(sine(9), 16)[:17]),
                                              chunk(b"LIST", b"INFOabc"),
                                              chunk(b"fmt ", fmt_body(1, 1, 12000, 16))),
        "pcm12_unsupported.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 16000, 12)),
                                      chunk(b"data", bytes(30))),
        "empty_data.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 16000, 16)), chunk(b"data", b"")),
        "truncated_data.wav": riff(chunk(b"fmt ", fmt_body(1, 3, 7, 16)),
                                   chunk(b"data", pcm(sine(12), 16), size=0xFFFFFFF0)),
    }


def line(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode() + b"\n"


def framed(body: bytes, extra=b"", name=b"Content-Length") -> bytes:
    return name + b": " + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body


def engine_seeds():
    framed42 = b'{"jsonrpc":"2.0","id":1,"result":"framed"}'
    big = line({"jsonrpc": "2.0", "id": 2, "result": {"stdout": "x" * 9000}})
    return {
        "banner_then_lines.txt": b"velkor 1.0 starting\n\n"
        + line({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05"}})
        + line({"jsonrpc": "2.0", "id": 2, "result": {"tools": [{"name": "run"}]}}),
        "framed_then_line.txt": framed(framed42, b"Content-Type: application/json\r\n")
        + line({"jsonrpc": "2.0", "id": 2, "result": None}),
        "ids_and_error.txt": line({"jsonrpc": "2.0", "method": "notifications/message"})
        + line({"id": 0, "result": "stale"}) + line({"id": -1}) + line({"id": 1.5})
        + line({"id": "+1", "result": "string id"})
        + line({"id": "2", "error": {"code": -32000, "message": "boom"}})
        + line({"id": 3, "error": None}),
        "lowercase_header.txt": framed(line({"id": 1, "result": [1, 2]}), name=b"content-length")
        + b"CONTENT-LENGTH: 3\r\n" + b"{not json\n",
        "bad_length.txt": b"Content-Length: 4x\r\n\r\n{}",
        "short_body.txt": b"Content-Length: +100\r\nX: y\r\n\r\n{\"id\":1}",
        "crosses_buffer.txt": line({"id": 1, "result": True}) + big,
        "not_utf8.txt": b'{"id":1,"result":"\xff\xfe"}\n',
    }


def http(method, target, headers=(), body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:43210\r\n".encode()
    head += b"".join(h.encode() + b"\r\n" for h in headers)
    return head + b"\r\n" + body


def loopback_seeds():
    post = json.dumps({"state": STATE, "token": " session-token "}).encode()
    return {
        "get_token.http": http("GET", f"/callback?state={STATE}&token=a%2Bb+c%",
                               ["Origin: http://localhost:5173"]),
        "get_code.http": http("GET", f"/auth/callback?code=x%20y&state={STATE}&other"),
        "get_wrong_state.http": http("GET", "/callback?state=nope&token=t",
                                     ["Origin: https://app.tavlo.example"]),
        "post_json.http": http("POST", "/callback", ["Content-Type: application/json",
                                                     f"Content-Length: {len(post)}",
                                                     "origin: HTTPS://APP.TAVLO.EXAMPLE"], post),
        "post_not_json.http": http("POST", "/callback", ["content-length: +9"], b"not json!"),
        "post_short_body.http": http("post", "/auth/callback", ["Content-Length: 500"], b'{"st'),
        "options.http": http("OPTIONS", "*", ["Origin: http://127.0.0.1:8080"]),
        "not_found.http": http("GET", "/favicon.ico"),
        "other_method.http": http("PUT", "/callback?state=x"),
        "no_terminator.http": b"GET /callback?state=" + STATE.encode() + b"&token=t HTTP/1.1\r\n",
    }


def doctor_seeds():
    plane = {"connected": True, "detail": "FL Studio 21 connected", "fix": None,
             "path": None, "fl_pid": 4242, "fl_pid_alive": True}
    report = {"status": "ok", "control_plane": plane,
              "note_plane": [False, "Waiting for Ravik Bridge.", "Open it.", None, None, None],
              "project_file": {"connected": True, "path": "/home/p/Ravik Agent.flp"},
              "bridge": {"installed": True, "path": "/opt/bridge", "source": "bundled",
                         "sha256": "ab" * 32},
              "sound_search": "ready", "stem_split": None}
    return {
        "log_then_report.txt": b"checking FL Studio...\n" + line(report),
        "report_then_log.txt": line(report) + b"done\r\n",
        "multi_line.txt": json.dumps(report, indent=2).encode(),
        "bad_planes.txt": line({"status": 3, "control_plane": {"detail": "x"},
                                "note_plane": {"connected": True, "fl_pid": -1},
                                "project_file": {"connected": False,
                                                 "detail": "open /Users/producer/Ravik Agent.flp now"},
                                "bridge": ["yes"]}),
        "windows_detail.txt": line({"project_file": {"connected": False, "path": "a.FLP",
                                                     "detail": "C:\\Music\\Ravik Agent.flp"},
                                    "bridge": [True]}),
        "bare_number.txt": b"42\n",
        "no_json.txt": b"Traceback (most recent call last):\n  oops\n",
    }


def sample_seeds():
    return {
        "array.txt": line(["/music/drums", {"path": "/music/keys", "files": 120},
                           {"folder": "/music/fx", "exists": False}, 7, {"path": 3}]),
        "roots.txt": b"indexing...\n" + line({"roots": [{"path": "/a", "sample_count": 12,
                                                         "indexed": True}],
                                              "total_samples": 12, "message": "ok"}),
        "folders.txt": line({"folders": [{"path": "/c", "indexed": 0},
                                         {"path": "/d", "indexed": 120},
                                         {"path": "/e", "samples": -3, "exists": True}],
                             "indexed_samples": "many"}),
        "counts.txt": line({"folders": [{"path": "/f", "count": 18446744073709551615},
                                        {"path": "/g", "count": 1}], "files": 2.5}),
        "message_only.txt": line({"message": "x"}),
        "roots_empty.txt": line({"roots": []}),
        "bare_number.txt": b"7",
        "multi_line.txt": b'[\n  "/music/a",\n  {"path": "/b"}\n]\n',
    }


def run_seeds():
    structured = {"outcome": "ok", "stdout": "", "result": "rendered renders/take.wav",
                  "actions": ["render -> 'renders/take.wav'", 5, "saved"],
                  "renders": ["missing.wav", {"path": "renders/take.wav"}, 3],
                  "render_path": "/nowhere/out.wav"}
    content = {"content": [{"type": "image"}, {"type": "text",
                                              "text": json.dumps({"status": "error",
                                                                  "message": "",
                                                                  "fix": "Open FL Studio"})}],
               "isError": True}
    return {
        "structured.json": line({"structuredContent": structured}),
        "content_json_text.json": line(content),
        "content_plain_text.json": line({"content": [{"type": "text", "text": "boom"}],
                                         "isError": True}),
        "structured_null.json": line({"structuredContent": None,
                                      "content": [{"type": "text", "text": "x.wav"}]}),
        "mentions.json": line({"structured_content": {
            "outcome": "partial", "message": "half done",
            "stdout": "wrote \"/Users/producer/My Renders/Take 1.WAV\", and `broken.WAV`)];\n"
                      "see (renders/take.wav )"}}),
        "not_object.json": b'["renders/take.wav"]',
        "not_json.txt": b"render at renders/take.wav\tand 'b.wav'",
    }


def installer_lines_seeds():
    euro = "\u20ac".encode()
    return {
        "lines.txt": b"Downloading\r\nInstalling bridge\n\n  warning: indented\ntail without newline",
        "long_euros.txt": euro * 2000,
        "cut_in_four_byte.txt": b"a" * 4094 + "\U0001f3b5".encode() * 3 + b"\n",
        "bad_bytes.txt": b"err \xfe\nbad \xff line\n\xe2\x82\nafter\n",
        "lone_leads.txt": b"x" * 4095 + b"\xf0\x9f" + b"\xe2" * 10,
    }


def window_state_seeds():
    return {
        "placed_pinned.json": line({"width": 420, "height": 760, "x": 1500, "y": 80,
                                    "pinned": True}),
        "unplaced.json": line({"width": 500, "height": 900, "pinned": False}),
        "off_screen.json": line({"width": 999999, "height": 1, "x": -1000000, "y": 1000000,
                                 "pinned": False}),
        "only_x.json": line({"width": 420, "height": 760, "x": 3, "pinned": False}),
        "too_big.json": line({"width": 1000001, "height": 18446744073709551615,
                              "pinned": False}),
        "floats.json": line({"width": 420.5, "height": 7.6e2, "pinned": 1}),
        "not_object.json": b"[420, 760]\n",
    }


def wav_duration_seeds():
    seeds = {name: data for name, data in wav_seeds().items()
             if name in ("pcm16_mono_16k.wav", "pcm24_stereo_48k.wav", "pcm12_unsupported.wav",
                         "data_before_fmt_odd_chunk.wav", "truncated_data.wav")}
    seeds["zero_rate.wav"] = riff(chunk(b"fmt ", fmt_body(1, 1, 0, 16)), chunk(b"data", bytes(8)))
    seeds["zero_channels.wav"] = riff(chunk(b"fmt ", fmt_body(1, 0, 8000, 16)),
                                      chunk(b"data", bytes(8)))
    seeds["empty_chunks.wav"] = riff(chunk(b"fmt ", fmt_body(1, 1, 8000, 16)),
                                     *[chunk(b"junk", b"") for _ in range(8)])
    return seeds


def chat(cid, turns, **extra):
    return {"id": cid, "turns": turns, **extra}


PREVIEW_TURNS = [{"user_prompt": "make a beat", "steps": [
    {"kind": "run", "render_preview_base64": "UklGRiQAAABXQVZFZm10IBAAAAAB"},
    {"kind": "run", "render_preview_base64": "AAAA", "render_seconds": 1.5}, "text", 3]},
    {"user_prompt": "louder", "steps": []}, None]


def saved_chat_seeds():
    def saved(summary, record):
        # Raw UTF-8, as the store writes it: a first prompt is cut short between characters.
        return "".join(json.dumps(part, ensure_ascii=False) + "\n"
                       for part in (summary, record)).encode()
    summary = {"id": "chat-1", "first_prompt": "make a beat", "created_at": 1, "updated_at": 2,
               "turn_count": 3, "preview_bytes": 32}
    return {
        "saved.chat": saved(summary, chat("chat-1", PREVIEW_TURNS, created_at=1)),
        "other_id.chat": saved(summary, chat("chat-2", [])),
        "bad_summary.chat": saved({**summary, "turn_count": -1}, chat("chat-1", [])),
        # Numbers the store never writes, which once reached an undefined conversion.
        "summary_numbers.chat": saved({**summary, "created_at": 1e30, "turn_count": -1.5e30},
                                      chat("chat-1", [])),
        "summary_only.chat": (json.dumps(summary) + "\n").encode(),
        "no_newline.chat": json.dumps(summary).encode(),
        "turns_not_list.chat": saved(summary, {"id": "chat-1", "turns": {}}),
        "summary_id_bad.chat": saved({**summary, "id": "../x"}, chat("chat-1", [])),
        "utf8_prompt.chat": saved({**summary, "first_prompt": "d\u00e9j\u00e0 vu"},
                                  chat("chat-1", [{"user_prompt": "\u00e9" * 200}])),
    }


def write_conversation_seeds():
    return {
        "previews.json": json.dumps(chat("chat-1", PREVIEW_TURNS, created_at=17)).encode(),
        "no_turns.json": json.dumps({"id": "chat-1"}).encode(),
        "bad_id.json": json.dumps(chat("a/b", [])).encode(),
        "same_as_earlier.json": json.dumps(chat("earlier", [{"user_prompt": 5}])).encode(),
        "long_prompt.json": json.dumps(chat("x" * 100, [{"user_prompt": "\u00e9" * 160}]),
                                       ensure_ascii=False).encode(),
        "not_object.json": b'["chat-1", []]',
        "not_json.json": b"{\"id\": \"chat-1\", \"turns\": [",
    }


def checkpoint_name_seeds():
    good = "1700000000000-000002-add-drums.flp"
    return {
        "one.txt": good.encode(),
        "rotation.txt": "\n".join([good, "1700000000001-000003-turn.flp",
                                    "1700000000002-000004-before-restore.flp",
                                    "1700000000002-000004-before-restore.flp.project",
                                    "Song.flp", ".target_project"]).encode(),
        "near_misses.txt": "\n".join(["170000000000-000002-a.flp", "1700000000000-00002-a.flp",
                                       "1700000000000-000002--a.flp", "1700000000000-000002-A.flp",
                                       "1700000000000-000002-a.FLP", "1700000000000-000002-.flp",
                                       "1700000000000-000002-" + "a" * 29 + ".flp"]).encode(),
        "huge_numbers.txt": ("99999999999999999999-000001-x.flp\n"
                             "18446744073709551615-18446744073709551615-x.flp\n"
                             "00000000000000000001-0000001-x.flp").encode(),
    }


JSON_TOKENS = [b"{", b"}", b"[", b"]", b":", b",", b"null", b"true", b"false", b'""', b"0", b"-1",
               b"1e400", b"18446744073709551616", b"\\u0000", b"\\ud800", b"\n", b"\r\n"]

DICTIONARIES = {
    "wav_preview": [b"RIFF", b"WAVE", b"fmt ", b"data", b"LIST", struct.pack("<I", 16),
                    struct.pack("<H", 1), struct.pack("<H", 3), struct.pack("<H", 65534),
                    struct.pack("<I", 16000), struct.pack("<I", 44100), struct.pack("<I", 48000),
                    struct.pack("<H", 8), struct.pack("<H", 24), struct.pack("<H", 64),
                    struct.pack("<I", 0xFFFFFFFF)],
    "engine_framing": JSON_TOKENS + [b"Content-Length:", b"content-length:", b"Content-Length: ",
                                     b"\r\n\r\n", b'"jsonrpc":"2.0"', b'"id":1', b'"id":2',
                                     b'"id":"1"', b'"result":', b'"error":', b'"message":',
                                     b'"method":'],
    "loopback_request": JSON_TOKENS + [b"GET ", b"POST ", b"OPTIONS ", b" HTTP/1.1\r\n",
                                       b"\r\n\r\n", b"/callback", b"/auth/callback", b"?", b"&",
                                       b"state=", b"token=", b"code=", STATE.encode(), b"%2B",
                                       b"Content-Length: ", b"content-length:", b"Origin: ",
                                       b"https://app.tavlo.example", b"http://localhost:",
                                       b"http://127.0.0.1:", b'"state"', b'"token"'],
    "doctor_report": JSON_TOKENS + [b'"status"', b'"ok"', b'"control_plane"', b'"note_plane"',
                                    b'"project_file"', b'"bridge"', b'"sound_search"',
                                    b'"stem_split"', b'"connected"', b'"detail"', b'"fix"',
                                    b'"path"', b'"fl_pid"', b'"fl_pid_alive"', b'"installed"',
                                    b'"source"', b'"sha256"', b".flp", b"/", b"C:\\", b"D:\\",
                                    b"4294967296"],
    "sample_folders_report": JSON_TOKENS + [b'"roots"', b'"folders"', b'"path"', b'"folder"',
                                            b'"files"', b'"sample_count"', b'"samples"',
                                            b'"count"', b'"indexed"', b'"exists"',
                                            b'"total_samples"', b'"indexed_samples"',
                                            b'"message"'],
    "run_result": JSON_TOKENS + [b'"structuredContent"', b'"structured_content"', b'"content"',
                                 b'"type"', b'"text"', b'"isError"', b'"outcome"', b'"status"',
                                 b'"error"', b'"stdout"', b'"result"', b'"traceback"',
                                 b'"message"', b'"fix"', b'"actions"', b'"renders"',
                                 b'"render_path"', b'"path"', b".wav", b".WAV",
                                 b"renders/take.wav", b"broken.WAV", b"\\t", b"\\n", b"'", b"`",
                                 b")", b"]", b";"],
    "window_state": JSON_TOKENS + [b'"width"', b'"height"', b'"x"', b'"y"', b'"pinned"',
                                   b"1000000", b"-1000000", b"1000001", b"2147483648"],
    "wav_duration": [b"RIFF", b"WAVE", b"fmt ", b"data", b"LIST", struct.pack("<I", 16),
                     struct.pack("<H", 1), struct.pack("<H", 3), struct.pack("<I", 0),
                     struct.pack("<I", 0xFFFFFFFF), struct.pack("<H", 0xFFFF)],
    "saved_chat": JSON_TOKENS + [b'"id"', b'"chat-1"', b'"first_prompt"', b'"created_at"',
                                 b'"updated_at"', b'"turn_count"', b'"preview_bytes"',
                                 b'"turns"', b'"steps"', b'"user_prompt"',
                                 b'"render_preview_base64"'],
    "write_conversation": JSON_TOKENS + [b'"id"', b'"earlier"', b'"chat-1"', b'"turns"',
                                         b'"steps"', b'"user_prompt"', b'"created_at"',
                                         b'"render_preview_base64"', b'"preview_dropped"'],
    "installer_lines": [b"\n", b"\r\n", b"\r", "\u20ac".encode(), "\U0001f3b5".encode(), b"\xe2\x82",
                        b"\xf0\x9f", b"\xff", b"\xc0\xaf"],
    "checkpoint_name": [b".flp", b".project", b"-", b"1700000000000-", b"000001-", b"turn",
                        b"\n", b"18446744073709551615", b".target_project"],
}


def dictionary_line(token: bytes) -> str:
    # libFuzzer's dictionary syntax: printable ASCII as is, except backslash and quote.
    text = "".join(chr(b) if 32 <= b < 127 and b not in b'\\"' else f"\\x{b:02X}"
                   for b in token)
    return f'"{text}"'


def main():
    shutil.rmtree(DICT, ignore_errors=True)
    DICT.mkdir()
    for name, tokens in DICTIONARIES.items():
        (DICT / f"{name}.dict").write_text("".join(dictionary_line(t) + "\n" for t in tokens))
    for name, seeds in {"wav_preview": wav_seeds(), "engine_framing": engine_seeds(),
                        "loopback_request": loopback_seeds(), "doctor_report": doctor_seeds(),
                        "sample_folders_report": sample_seeds(),
                        "run_result": run_seeds(), "window_state": window_state_seeds(),
                        "wav_duration": wav_duration_seeds(), "saved_chat": saved_chat_seeds(),
                        "write_conversation": write_conversation_seeds(),
                        "checkpoint_name": checkpoint_name_seeds(),
                        "installer_lines": installer_lines_seeds()}.items():
        folder = CORPUS / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for file_name, data in seeds.items():
            (folder / file_name).write_bytes(data)


if __name__ == "__main__":
    main()
