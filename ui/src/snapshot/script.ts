// The Python that runs inside FL Studio through the engine and prints one marked JSON line.
// Every top-level name starts with _tavlo_ so that nothing of the producer's session is
// shadowed, and all work happens inside one function: the engine may execute code with
// separate global and local namespaces, where top-level functions cannot see each other.

export const SNAPSHOT_MARKER = "__TAVLO_SNAP__:";

export const PROJECT_SNAPSHOT_SCRIPT = String.raw`import json as _tavlo_json


def _tavlo_snapshot_line(fl, json):
    def _tavlo_get(obj, name):
        if isinstance(obj, dict):
            return obj.get(name)
        return getattr(obj, name, None)

    def _tavlo_base(value):
        if value is None:
            return ""
        text = str(value).strip()
        if not text:
            return ""
        is_path = (
            text.startswith("/")
            or text.startswith("~")
            or "\\" in text
            or (len(text) > 2 and text[1] == ":")
            or ("/" in text and " / " not in text)
        )
        if is_path:
            text = text.replace("\\", "/").rstrip("/")
            text = text.rsplit("/", 1)[-1]
        return text[:120]

    def _tavlo_int(value):
        if value is None or value == "":
            return 0
        return int(value)

    def _tavlo_float(value):
        if value is None or value == "":
            return 0.0
        return float(value)

    notes_by_pattern = {}
    try:
        scene = fl.scene(detail="notes")
        for note in _tavlo_get(scene, "notes") or []:
            notes_by_pattern.setdefault(_tavlo_int(_tavlo_get(note, "pattern")), []).append(note)
    except Exception:
        pass

    channels = []
    try:
        for channel in fl.channels:
            source = ""
            for attr in ("sample_path", "sample", "path", "source", "plugin", "kind", "about"):
                value = _tavlo_get(channel, attr)
                if value:
                    source = _tavlo_base(value)
                    break
            track = _tavlo_get(channel, "mixer_track")
            channels.append({
                "index": _tavlo_int(_tavlo_get(channel, "index")),
                "name": _tavlo_base(_tavlo_get(channel, "name")),
                "kind_or_source": source,
                "volume": round(_tavlo_float(_tavlo_get(channel, "volume")), 4),
                "pan": round(_tavlo_float(_tavlo_get(channel, "pan")), 4),
                "muted": bool(_tavlo_get(channel, "muted") or False),
                "mixer_track": None if track is None or track == "" else int(track),
            })
    except Exception:
        pass

    def _tavlo_start(note):
        return _tavlo_float(_tavlo_get(note, "start"))

    def _tavlo_midi(note):
        return _tavlo_int(_tavlo_get(note, "midi"))

    patterns = []
    try:
        for pattern in fl.patterns:
            number = _tavlo_int(_tavlo_get(pattern, "number"))
            notes = notes_by_pattern.get(number, [])
            keys = []
            for note in notes:
                key = _tavlo_get(note, "key")
                if key is None:
                    key = _tavlo_get(note, "midi")
                key = "" if key is None else str(key)
                if key and key not in keys:
                    keys.append(key)
            keys.sort()
            ordered = sorted(notes, key=lambda note: (_tavlo_start(note), _tavlo_midi(note)))
            starts = ",".join(format(round(_tavlo_start(note), 2), "g") for note in ordered[:12])
            summary = (" ".join(keys[:8]) + "@[" + starts + "]") if notes else ""
            length = _tavlo_get(pattern, "beats")
            if length is None:
                length = _tavlo_get(pattern, "length")
            patterns.append({
                "number": number,
                "name": _tavlo_base(_tavlo_get(pattern, "name")),
                "length": round(_tavlo_float(length), 3),
                "note_count": len(notes),
                "pitch_summary": summary[:120],
            })
    except Exception:
        pass

    mixer = []
    try:
        for insert in fl.mixer:
            effects = []
            for effect in _tavlo_get(insert, "effects") or []:
                name = _tavlo_get(effect, "plugin")
                if name is None:
                    name = _tavlo_get(effect, "name")
                if name is None:
                    name = effect
                name = _tavlo_base(name)
                if name:
                    effects.append(name)
            mixer.append({
                "index": _tavlo_int(_tavlo_get(insert, "index")),
                "name": _tavlo_base(_tavlo_get(insert, "name")),
                "volume": round(_tavlo_float(_tavlo_get(insert, "volume")), 4),
                "pan": round(_tavlo_float(_tavlo_get(insert, "pan")), 4),
                "muted": bool(_tavlo_get(insert, "muted") or False),
                "effects": effects,
            })
    except Exception:
        pass

    # Unguarded: without a tempo there is no snapshot, and the run fails.
    tempo = round(float(fl.tempo), 3)
    snapshot = {"tempo": tempo, "channels": channels, "patterns": patterns, "mixer": mixer}
    return "${SNAPSHOT_MARKER}" + json.dumps(snapshot, separators=(",", ":"), ensure_ascii=True)


print(_tavlo_snapshot_line(fl, _tavlo_json))
`;
