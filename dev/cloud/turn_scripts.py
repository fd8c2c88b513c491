"""Scripted answers of the local gateway.

A turn script is a generator: it yields `Say` (text for the producer), `Run`
(Python for the studio, answered with the posted tool result) and `Fail`
(a gateway error event). The prompt's keywords decide what it does; the
answers are deterministic so tests and the demo can rely on them.
"""

import re
from dataclasses import dataclass, field

MODEL = "tavlo-dev-script"

NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
FLAT_NAMES = {"Db": 1, "Eb": 3, "Gb": 6, "Ab": 8, "Bb": 10, "Cb": 11, "Fb": 4}
MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]


@dataclass
class Say:
    text: str


@dataclass
class Run:
    code: str


@dataclass
class Fail:
    message: str


@dataclass
class Key:
    root: int  # pitch class, C = 0
    minor: bool
    name: str  # as the producer wrote it, e.g. "F minor"


@dataclass
class Intent:
    tempo: float | None = None
    key: Key | None = None
    bars: int | None = None
    render: bool = False
    drums: bool = False
    chords: bool = False
    swing: bool = False
    mix: set = field(default_factory=set)
    fail: bool = False
    gateway_error: bool = False


TEMPO_RES = [
    re.compile(r"(\d{2,3}(?:\.\d+)?)\s*bpm\b", re.I),
    re.compile(r"\btempo\s*(?:of|to|at|=|:)?\s*(\d{2,3}(?:\.\d+)?)", re.I),
]
KEY_RE = re.compile(r"\b([A-G])\s*(#|♯|b|♭|sharp|flat)?\s*(major|minor|maj|min)\b")
BARS_RE = re.compile(r"\b(\d{1,2})\s*-?\s*bars?\b", re.I)


def parse_intent(prompt: str) -> Intent:
    text = prompt.lower()
    intent = Intent()
    for pattern in TEMPO_RES:
        m = pattern.search(prompt)
        if m:
            intent.tempo = min(max(float(m.group(1)), 10.0), 999.0)
            break
    m = KEY_RE.search(prompt)
    if m:
        letter, accidental, mode = m.group(1), (m.group(2) or "").lower(), m.group(3).lower()
        root = NOTE_NAMES.index(letter)
        if accidental in ("#", "♯", "sharp"):
            root += 1
        elif accidental in ("b", "♭", "flat"):
            root -= 1
        minor = mode.startswith("min")
        intent.key = Key(root % 12, minor, f"{m.group(1)}{m.group(2) or ''} {'minor' if minor else 'major'}")
    m = BARS_RE.search(prompt)
    if m:
        intent.bars = min(max(int(m.group(1)), 1), 32)
    intent.render = bool(re.search(r"\b(render|export)", text))
    intent.drums = bool(re.search(r"\b(808|trap|drums?|beat|kick|hats?|snare|groove)\b", text))
    intent.chords = bool(re.search(r"\b(chords?|progression|rhodes|piano|keys|pads?|melody)\b", text))
    intent.swing = "swing" in text
    for word, kind in (("reverb", "reverb"), ("compress", "compress"), ("low end", "low_end"),
                       ("mix", "levels"), ("level", "levels"), ("eq", "low_end")):
        if re.search(r"\b" + word, text):
            intent.mix.add(kind)
    intent.fail = "fail" in text or "broken" in text
    intent.gateway_error = "gateway error" in text
    return intent


# --- what the producer sent along ------------------------------------------------


def _lower_first(text: str) -> str:
    if len(text) > 1 and text[0].isupper() and text[1].islower():
        return text[0].lower() + text[1:]
    return text


def context_note(request: dict) -> str:
    """Acknowledges edits, attachments and history, so their arrival is visible."""
    parts = []
    edits = request.get("human_edits")
    if isinstance(edits, dict):
        details = [e["detail"] for e in edits.get("edits") or []
                   if isinstance(e, dict) and isinstance(e.get("detail"), str) and e["detail"]]
        total = edits.get("total_changes")
        total = total if isinstance(total, int) else len(details)
        if details:
            shown = details[:3]
            line = "I see you " + "; ".join(_lower_first(d) for d in shown)
            if total > len(shown):
                line += f" (+{total - len(shown)} more)"
            parts.append(line + ".")
        elif isinstance(edits.get("summary"), str) and edits["summary"]:
            parts.append(f"I see your edits: {edits['summary']}.")
    audio = request.get("audio")
    if isinstance(audio, list) and audio:
        described = []
        for item in audio:
            if isinstance(item, dict):
                size = len(item.get("base64") or "") * 3 // 4
                described.append(f"{item.get('name', 'audio')} ({item.get('mime_type', 'audio')}, {size / 1024:.1f} KB)")
        parts.append("Got your reference audio: " + ", ".join(described) + ".")
    history = request.get("history")
    if isinstance(history, list) and history:
        turns = max(1, len(history) // 2)
        parts.append(f"Building on our last {turns} turn{'s' if turns != 1 else ''}.")
    return " ".join(parts)


# --- Python for the studio -------------------------------------------------------

HELPERS = '''\
def _channel(name, plugin=None, mixer_track=None):
    for ch in fl.channels:
        if ch.name == name:
            return ch
    return fl.add_channel(name, plugin=plugin, mixer_track=mixer_track)


def _pattern(name, beats):
    for pat in fl.patterns:
        if pat.name == name:
            pat.clear_notes()
            return pat
    return fl.add_pattern(name, beats=beats)

'''


def scale_degree(key: Key, degree: int, base: int) -> int:
    scale = MINOR if key.minor else MAJOR
    octave, step = divmod(degree, 7)
    return base + key.root + scale[step] + 12 * octave


def chord(key: Key, degree: int, size: int, base: int) -> list:
    return [scale_degree(key, degree + 2 * i, base) for i in range(size)]


def compose_code(tempo, key: Key, bars: int, drums: bool, chords: bool, swing: bool) -> str:
    beats = bars * 4
    lines = [HELPERS] if drums or chords else []
    if tempo is not None:
        lines.append(f"fl.tempo = {tempo:g}")
    # Chord roots sit around C5 (midi 60), the 808 an octave down so small speakers still carry it.
    chord_base = 60 if key.root <= 4 else 48
    progression = [0, 3, 6, 2] if key.minor else [1, 4, 0, 5]
    report = []
    if drums:
        lines.append(f"drums = _pattern('Beat ({bars} bars)', {beats})")
        lines.append("kick = _channel('Kick', plugin='FPC', mixer_track=1)")
        lines.append("clap = _channel('Clap', plugin='FPC', mixer_track=1)")
        lines.append("hat = _channel('Hat', plugin='FPC', mixer_track=1)")
        lines.append("bass = _channel('808', plugin='3x Osc', mixer_track=2)")
        lines.append(f"for bar in range({bars}):")
        lines.append("    t = bar * 4")
        lines.append("    for s in (0.0, 0.75, 2.5):")
        lines.append("        drums.add_note(kick.index, 60, t + s, 0.25, 112)")
        lines.append("    drums.add_note(clap.index, 60, t + 2.0, 0.25, 105)")
        lines.append("    for i in range(8):")
        lines.append("        drums.add_note(hat.index, 60, t + i * 0.5, 0.125, 84 if i % 2 else 100)")
        lines.append("    if bar % 2 == 1:")
        lines.append("        for i in range(4):")
        lines.append("            drums.add_note(hat.index, 60, t + 3.0 + i * 0.25, 0.125, 72)")
        roots = [scale_degree(key, progression[b % 4], chord_base - 12) for b in range(bars)]
        lines.append(f"for bar, root in enumerate({roots}):")
        lines.append("    drums.add_note(bass.index, root, bar * 4, 0.75, 110)")
        lines.append("    drums.add_note(bass.index, root, bar * 4 + 2.5, 1.25, 104)")
        report.append("drums")
    if chords:
        size = 4  # seventh chords: the warm, jazzy colour these prompts ask for
        chords = [chord(key, progression[b % 4], size, chord_base) for b in range(bars)]
        offbeat = 2.5 + (0.08 if swing else 0.0)
        lines.append(f"keys = _pattern('Chords ({bars} bars)', {beats})")
        lines.append("rhodes = _channel('Rhodes', plugin='FL Keys', mixer_track=3)")
        lines.append(f"for bar, notes in enumerate({chords}):")
        lines.append("    for n in notes:")
        lines.append("        keys.add_note(rhodes.index, n, bar * 4, 1.5, 92)")
        lines.append(f"        keys.add_note(rhodes.index, n, bar * 4 + {offbeat:g}, 1.0, 78)")
        report.append("keys")
    if "drums" in report:
        lines.append("print(f'Pattern {drums.number} {drums.name}: {len(drums.notes)} notes')")
    if "keys" in report:
        lines.append("print(f'Pattern {keys.number} {keys.name}: {len(keys.notes)} notes')")
    lines.append("print(f'Tempo {fl.tempo:.1f} BPM')")
    if report:
        lines.append(f"result = 'Wrote {bars} bars in {key.name}'")
    return "\n".join(lines) + "\n"


def mix_code(kinds: set) -> str:
    lines = [
        "def _levels():",
        "    return ', '.join(f'{ch.name} {round(ch.volume * 100)}%' for ch in fl.channels) or 'no channels'",
        "",
        "def _effect(insert, plugin):",
        "    if not any(e.plugin == plugin for e in insert.effects):",
        "        insert.add_effect(plugin)",
        "",
        "print('Levels before: ' + _levels())",
        "master = fl.mixer[0]",
    ]
    if "levels" in kinds or "low_end" in kinds:
        lines += [
            "for ch in fl.channels:",
            "    low = any(w in ch.name.lower() for w in ('808', 'bass', 'sub', 'kick'))",
            "    if low and ch.volume > 0.72:",
            "        ch.volume = 0.72",
            "    elif not low and ch.volume > 0.85:",
            "        ch.volume = 0.78",
            "_effect(master, 'Fruity Parametric EQ 2')",
            "_effect(master, 'Fruity Limiter')",
        ]
    if "compress" in kinds:
        lines.append("_effect(fl.mixer[1], 'Fruity Compressor')")
    if "reverb" in kinds:
        lines.append("_effect(fl.mixer[3], 'Fruity Reeverb 2')")
    lines += [
        "print('Levels after: ' + _levels())",
        "for ins in fl.mixer:",
        "    if ins.effects:",
        "        print(f'{ins.name}: ' + ', '.join(e.plugin for e in ins.effects))",
        "result = 'Mix adjusted'",
    ]
    return "\n".join(lines) + "\n"


def render_code(bars: int) -> str:
    return f"path = fl.render(bars={bars})\nprint(path)\nresult = 'Rendered {bars} bars'\n"


FAILING_CODE = """\
print('Loading the mastering chain...')
chain = [e.plugin for e in fl.mixer[0].effects]
raise RuntimeError('Mastering chain could not be loaded: Broken Plugin is missing')
"""

INSPECT_CODE = """\
scene = fl.scene(detail='notes')
print(f"Tempo {scene['tempo']:.1f} BPM, {len(scene['channels'])} channels, "
      f"{len(scene['patterns'])} patterns, {len(scene['notes'])} notes")
"""


# --- the scripts -----------------------------------------------------------------


def _lines(text) -> list:
    return [line.strip() for line in str(text or "").splitlines() if line.strip()]


def _last_line(text) -> str:
    lines = _lines(text)
    return lines[-1] if lines else ""


def _base_name(path: str) -> str:
    return re.split(r"[\\/]", path)[-1] or path


def _apology(result) -> str:
    reason = _last_line(result.get("traceback")) or "the run reported an error"
    return (f" Sorry — that Python step failed in FL Studio ({reason}). "
            "I stopped there; revert the turn if anything looks off and try again.")


def turn_script(request: dict):
    prompt = request.get("prompt", "")
    intent = parse_intent(prompt)
    note = context_note(request)
    opening = (note + " ") if note else ""

    if intent.gateway_error:
        yield Say(opening + "Let me think about that…")
        yield Fail("Simulated gateway error: the model backend is unavailable.")
        return

    if intent.fail:
        yield Say(opening + "Loading your mastering chain — one moment.")
        result = yield Run(FAILING_CODE)
        if result["outcome"] != "ok":
            yield Say(_apology(result))
        else:
            yield Say(" That went through after all.")
        return

    drums = intent.drums
    # A key alone still asks for notes in that key.
    chords = intent.chords or (intent.key is not None and not drums)
    bars = intent.bars or 4
    key = intent.key or (Key(9, True, "A minor") if drums else Key(3, False, "Eb major"))
    steps = []
    if drums or chords:
        what = []
        if drums:
            what.append("drums and an 808 line")
        if chords:
            what.append("a seventh-chord progression" + (" with swing" if intent.swing else ""))
        tempo = f" at {intent.tempo:g} BPM" if intent.tempo is not None else ""
        steps.append((f"On it — **{key.name}{tempo}** ♪ Writing {' and '.join(what)} over {bars} bars.",
                      compose_code(intent.tempo, key, bars, drums, chords, intent.swing), "compose"))
    elif intent.tempo is not None:
        steps.append((f"Setting the tempo to {intent.tempo:g} BPM ♪",
                      compose_code(intent.tempo, key, bars, False, False, False), "compose"))
    if intent.mix:
        steps.append(("Checking your mixer levels and tightening things up.", mix_code(intent.mix), "mix"))
    if intent.render:
        steps.append((f"Rendering {bars} bars so you can hear it.", render_code(bars), "render"))

    if not steps:
        yield Say(opening + "Here's where the project stands.")
        result = yield Run(INSPECT_CODE)
        if result["outcome"] != "ok":
            yield Say(_apology(result))
            return
        yield Say(f" {_last_line(result.get('stdout'))}. Ask for a tempo, a key, drums, chords, "
                  "a mix or a render — for example “808 trap in F minor at 142 BPM, render 4 bars”.")
        return

    for index, (intro, code, kind) in enumerate(steps):
        yield Say((opening if index == 0 else " ") + intro)
        result = yield Run(code)
        if result["outcome"] != "ok":
            yield Say(_apology(result))
            return
        out = "; ".join(_lines(result.get("stdout"))[-3:])
        if kind == "render":
            path = _last_line(result.get("stdout"))
            name = _base_name(path) if path else "the render"
            preview = " (preview attached)" if isinstance(result.get("render_audio"), dict) else ""
            yield Say(f" Rendered {bars} bars to `{name}`{preview} — have a listen.")
        elif out:
            yield Say(f" Done: {out}.")
    yield Say("\n\n*Tweak anything by hand and I'll pick up your changes next turn.*")
