"""The studio simulator's project: channel rack, patterns with notes, mixer,
its .flp text format, and the `fl` object that code run in the studio sees.

Every assignment goes through a checking setter, so a wrong value in run
code fails with a readable exception instead of corrupting the project, and
every change made during a run is written to the run's journal (the
"actions" of the run result).
"""

import json
import math
import os
import tempfile

FORMAT = "ravik-studio-project"
FORMAT_VERSION = 1
NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
INSERT_COUNT = 8
MAX_ACTIONS = 200


class FlpError(Exception):
    """A project file that cannot be read or written."""


def key_name(midi):
    """MIDI number to key name; C5 is 60."""
    return f"{NOTE_NAMES[midi % 12]}{midi // 12}"


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{what} must be a finite number")
    return value


def _integer(value, what):
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    return value


def _text(value, what, optional=False):
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a string, not {type(value).__name__}")
    return value


def _clamp(value, low, high):
    return min(high, max(low, value))


def _fmt(value):
    return f"{value:g}" if isinstance(value, float) else repr(value)


class Journal:
    """What a run changed, in order; note additions are summed per pattern."""

    def __init__(self):
        self.lines = []
        self.added_notes = {}

    def add(self, line):
        self.lines.append(line)

    def notes_added(self, pattern):
        self.added_notes[pattern] = self.added_notes.get(pattern, 0) + 1

    def actions(self):
        lines = list(self.lines)
        for number, count in self.added_notes.items():
            lines.append(f"Added {count} note{'s' if count != 1 else ''} to pattern {number}")
        if len(lines) > MAX_ACTIONS:
            lines = lines[: MAX_ACTIONS - 1] + [f"... and {len(lines) - MAX_ACTIONS + 1} more changes"]
        return lines


def _name(record, value):
    return _text(value, "name")


def _volume(record, value):
    return _clamp(_number(value, "volume"), 0.0, 1.25)


def _pan(record, value):
    return _clamp(_number(value, "pan"), -1.0, 1.0)


def _muted(record, value):
    return bool(value)


class _Record:
    """Base of the project's objects: named, checked, journaled attributes."""

    _fields = {}  # attribute name -> checker(self, value) -> stored value
    _readonly = ()

    def __init__(self, project, **values):
        object.__setattr__(self, "_project", project)
        for name, value in values.items():
            object.__setattr__(self, name, self._fields[name](self, value) if name in self._fields else value)

    def __setattr__(self, name, value):
        if name in self._readonly:
            raise AttributeError(f"{type(self).__name__}.{name} is read-only")
        check = self._fields.get(name)
        if check is None:
            raise AttributeError(f"{type(self).__name__} has no attribute {name!r}")
        new = check(self, value)
        old = getattr(self, name)
        object.__setattr__(self, name, new)
        if new != old:
            self._project.log(f"{self.label()}: {name} {_fmt(old)} -> {_fmt(new)}")

    def label(self):
        return type(self).__name__

    def __repr__(self):
        shown = ", ".join(f"{k}={getattr(self, k)!r}" for k in self._readonly + tuple(self._fields))
        return f"{type(self).__name__}({shown})"


class Effect(_Record):
    _fields = {"plugin": lambda self, v: _text(v, "plugin"), "name": _name}

    def label(self):
        return f"Effect {self.name}"

    def to_dict(self):
        return {"plugin": self.plugin, "name": self.name}


class Insert(_Record):
    _readonly = ("index",)
    _fields = {"name": _name, "volume": _volume, "pan": _pan, "muted": _muted}

    def __init__(self, project, index, name, volume=0.8, pan=0.0, muted=False, effects=()):
        super().__init__(project, index=index, name=name, volume=volume, pan=pan, muted=muted)
        object.__setattr__(self, "_effects", [])
        for fx in effects:
            self._effects.append(Effect(project, plugin=fx["plugin"], name=fx.get("name", fx["plugin"])))

    def label(self):
        return "Master" if self.index == 0 else f"Insert {self.index} ({self.name})"

    @property
    def effects(self):
        return list(self._effects)

    def add_effect(self, plugin, name=None):
        fx = Effect(self._project, plugin=_text(plugin, "plugin"), name=_text(name or plugin, "name"))
        self._effects.append(fx)
        self._project.log(f"{self.label()}: added effect {fx.plugin}")
        return fx

    def remove_effect(self, plugin):
        for i, fx in enumerate(self._effects):
            if fx.plugin == plugin or fx is plugin:
                del self._effects[i]
                self._project.log(f"{self.label()}: removed effect {fx.plugin}")
                return
        raise ValueError(f"{self.label()} has no effect {plugin!r}")

    def to_dict(self):
        return {"index": self.index, "name": self.name, "volume": self.volume, "pan": self.pan,
                "muted": self.muted, "effects": [fx.to_dict() for fx in self._effects]}


def _mixer_track(channel, value):
    value = _integer(value, "mixer_track")
    if not 0 <= value < len(channel._project.mixer):
        raise ValueError(f"mixer_track must be 0..{len(channel._project.mixer) - 1}, not {value}")
    return value


class Channel(_Record):
    _readonly = ("index",)
    _fields = {
        "name": _name,
        "sample_path": lambda self, v: _text(v, "sample_path", optional=True),
        "plugin": lambda self, v: _text(v, "plugin", optional=True),
        "volume": _volume,
        "pan": _pan,
        "muted": _muted,
        "mixer_track": _mixer_track,
    }

    def label(self):
        return f"Channel {self.index} ({self.name})"

    def to_dict(self):
        return {"index": self.index, "name": self.name, "sample_path": self.sample_path,
                "plugin": self.plugin, "volume": self.volume, "pan": self.pan,
                "muted": self.muted, "mixer_track": self.mixer_track}


class Note:
    """One note of a pattern; immutable (clear and add notes to change them)."""

    __slots__ = ("channel", "midi", "start", "length", "velocity")

    def __init__(self, channel, midi, start, length, velocity):
        for name, value in zip(self.__slots__, (channel, midi, start, length, velocity)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError("notes are read-only; use pattern.clear_notes() and add_note()")

    @property
    def key(self):
        return key_name(self.midi)

    def to_dict(self):
        return {"channel": self.channel, "midi": self.midi, "start": self.start,
                "length": self.length, "velocity": self.velocity}

    def __repr__(self):
        return (f"Note(channel={self.channel}, key={self.key!r}, start={self.start:g}, "
                f"length={self.length:g}, velocity={self.velocity})")


def _beats(pattern, value):
    value = _number(value, "beats")
    if not 0 < value <= 4096:
        raise ValueError(f"beats must be above 0 and at most 4096, not {value:g}")
    return value


class Pattern(_Record):
    _readonly = ("number",)
    _fields = {"name": _name, "beats": _beats}

    def __init__(self, project, number, name, beats=16.0):
        super().__init__(project, number=number, name=name, beats=beats)
        object.__setattr__(self, "_notes", [])

    def label(self):
        return f"Pattern {self.number} ({self.name})"

    @property
    def notes(self):
        return list(self._notes)

    def add_note(self, channel, midi, start, length=0.25, velocity=100):
        channel = _integer(channel, "channel")
        if channel not in self._project.channel_map():
            raise ValueError(f"no channel with index {channel}")
        midi = _integer(midi, "midi")
        if not 0 <= midi <= 127:
            raise ValueError(f"midi must be 0..127, not {midi}")
        start = _number(start, "start")
        if start < 0:
            raise ValueError(f"start must not be negative, not {start:g}")
        length = _number(length, "length")
        if length <= 0:
            raise ValueError(f"length must be above 0, not {length:g}")
        velocity = _integer(velocity, "velocity")
        if not 0 <= velocity <= 127:
            raise ValueError(f"velocity must be 0..127, not {velocity}")
        note = Note(channel, midi, start, length, velocity)
        self._notes.append(note)
        if self._project.journal is not None:
            self._project.journal.notes_added(self.number)
        return note

    def clear_notes(self):
        if self._notes:
            self._project.log(f"{self.label()}: cleared {len(self._notes)} notes")
        self._notes.clear()

    def to_dict(self):
        return {"number": self.number, "name": self.name, "beats": self.beats,
                "notes": [n.to_dict() for n in self._notes]}


def _tempo(project, value):
    return round(_clamp(_number(value, "tempo"), 10.0, 999.0), 3)


class Project(_Record):
    """The open project. Outside a run its journal is None and nothing is logged."""

    _fields = {"tempo": _tempo}

    def __init__(self, tempo=120.0):
        object.__setattr__(self, "journal", None)
        super().__init__(self, tempo=tempo)
        object.__setattr__(self, "channels", [])
        object.__setattr__(self, "patterns", [])
        object.__setattr__(self, "mixer", [])

    def label(self):
        return "Project"

    def attach_journal(self, journal):
        object.__setattr__(self, "journal", journal)

    def log(self, line):
        if self.journal is not None:
            self.journal.add(line)

    def channel_map(self):
        return {ch.index: ch for ch in self.channels}

    def add_channel(self, name, sample_path=None, plugin=None, mixer_track=None):
        index = max((ch.index for ch in self.channels), default=-1) + 1
        ch = Channel(self, index=index, name=name, sample_path=sample_path, plugin=plugin,
                     volume=0.78, pan=0.0, muted=False,
                     mixer_track=0 if mixer_track is None else mixer_track)
        self.channels.append(ch)
        self.log(f"Added {ch.label()}")
        return ch

    def remove_channel(self, index):
        ch = self.channel_map().get(index)
        if ch is None:
            raise KeyError(f"no channel with index {index}")
        self.channels.remove(ch)
        for pattern in self.patterns:
            pattern._notes[:] = [n for n in pattern._notes if n.channel != index]
        self.log(f"Removed {ch.label()}")

    def add_pattern(self, name, beats=16.0):
        number = max((p.number for p in self.patterns), default=0) + 1
        pattern = Pattern(self, number=number, name=name, beats=beats)
        self.patterns.append(pattern)
        self.log(f"Added {pattern.label()}")
        return pattern

    def pattern(self, number):
        for p in self.patterns:
            if p.number == number:
                return p
        raise KeyError(f"no pattern {number}")

    def add_insert(self, index, name, **values):
        self.mixer.append(Insert(self, index, name, **values))

    def scene(self, detail="notes"):
        if detail not in ("notes", "summary"):
            raise ValueError(f"detail must be 'notes' or 'summary', not {detail!r}")
        scene = {
            "tempo": self.tempo,
            "channels": [ch.to_dict() for ch in self.channels],
            "patterns": [{"number": p.number, "name": p.name, "beats": p.beats,
                          "note_count": len(p._notes)} for p in self.patterns],
            "mixer": [ins.to_dict() for ins in self.mixer],
        }
        if detail == "notes":
            scene["notes"] = [
                {"pattern": p.number, "channel": n.channel, "key": n.key, "midi": n.midi,
                 "start": n.start, "length": n.length, "velocity": n.velocity}
                for p in self.patterns for n in p._notes
            ]
        return scene

    def to_dict(self):
        return {"format": FORMAT, "version": FORMAT_VERSION, "tempo": self.tempo,
                "channels": [ch.to_dict() for ch in self.channels],
                "patterns": [p.to_dict() for p in self.patterns],
                "mixer": [ins.to_dict() for ins in self.mixer]}


def new_project():
    """A fresh project: three drum channels, an empty pattern 1, master plus 8 inserts."""
    project = Project(tempo=120.0)
    project.add_insert(0, "Master")
    for i in range(1, INSERT_COUNT + 1):
        project.add_insert(i, f"Insert {i}")
    for name, sample in (("Kick", "Kick 01.wav"), ("Snare", "Snare 01.wav"), ("Hat", "Hat 01.wav")):
        project.add_channel(name, sample_path=f"Packs/Drums/{sample}")
    project.add_pattern("Pattern 1")
    return project


def from_dict(data):
    """Rebuild a project from its saved form; raises FlpError when it is not one."""
    try:
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise ValueError("not a studio project")
        if data.get("version") != FORMAT_VERSION:
            raise ValueError(f"unsupported version {data.get('version')!r}")
        project = Project(tempo=data["tempo"])
        for ins in data["mixer"]:
            project.add_insert(_integer(ins["index"], "index"), ins["name"], volume=ins["volume"],
                               pan=ins["pan"], muted=ins["muted"], effects=ins["effects"])
        if not project.mixer or project.mixer[0].index != 0:
            raise ValueError("the mixer has no master")
        for ch in data["channels"]:
            project.channels.append(Channel(
                project, index=_integer(ch["index"], "index"), name=ch["name"],
                sample_path=ch["sample_path"], plugin=ch["plugin"], volume=ch["volume"],
                pan=ch["pan"], muted=ch["muted"], mixer_track=ch["mixer_track"]))
        if len(project.channel_map()) != len(project.channels):
            raise ValueError("two channels share an index")
        for p in data["patterns"]:
            pattern = Pattern(project, number=_integer(p["number"], "number"), name=p["name"],
                              beats=p["beats"])
            project.patterns.append(pattern)
            for n in p["notes"]:
                pattern.add_note(n["channel"], n["midi"], n["start"], n["length"], n["velocity"])
        if len({p.number for p in project.patterns}) != len(project.patterns):
            raise ValueError("two patterns share a number")
        return project
    except (KeyError, TypeError, ValueError) as exc:
        raise FlpError(f"not a valid project: {exc}") from None


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as exc:
        raise FlpError(f"cannot read {path}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise FlpError(f"{path} is not a valid project: {exc}") from None
    try:
        return from_dict(data)
    except FlpError as exc:
        raise FlpError(f"{path} is {exc}") from None


def save(project, path):
    """Write the project through a temporary file, so a crash never leaves half a project."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".saving-", suffix=".flp", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(project.to_dict(), f, indent=1)
                f.write("\n")
            os.chmod(tmp, 0o644)  # mkstemp makes it private
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError as exc:
        raise FlpError(f"cannot save {path}: {exc.strerror or exc}") from None


class FL:
    """The global `fl` of run code: the open project plus the run's session.

    `_s` is the session: `fl._s.link.call('ctl.save')` saves, and renders
    land under the session's kernel root.
    """

    __slots__ = ("_p", "_s")

    def __init__(self, project, session):
        object.__setattr__(self, "_p", project)
        object.__setattr__(self, "_s", session)

    def __setattr__(self, name, value):
        if name != "tempo":
            raise AttributeError(f"fl.{name} cannot be assigned")
        self._p.tempo = value

    @property
    def tempo(self):
        return self._p.tempo

    @property
    def channels(self):
        return list(self._p.channels)

    @property
    def patterns(self):
        return list(self._p.patterns)

    @property
    def mixer(self):
        return list(self._p.mixer)

    def add_channel(self, name, sample_path=None, plugin=None, mixer_track=None):
        return self._p.add_channel(name, sample_path=sample_path, plugin=plugin, mixer_track=mixer_track)

    def remove_channel(self, index):
        self._p.remove_channel(index)

    def add_pattern(self, name, beats=16.0):
        return self._p.add_pattern(name, beats=beats)

    def pattern(self, number):
        return self._p.pattern(number)

    def scene(self, detail="notes"):
        return self._p.scene(detail)

    def render(self, bars=4, path=None):
        return self._s.render(self._p, bars, path)

    def __repr__(self):
        return f"<fl: {len(self._p.channels)} channels, {len(self._p.patterns)} patterns, {self._p.tempo:g} BPM>"
