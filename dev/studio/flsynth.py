"""A small, deterministic synth that renders a project's notes to a WAV file.

Every pattern loops from beat 0 for the rendered length (a stand-in for the
playlist). Drum-like channels get a drum voice chosen from their name,
sample or plugin; everything else plays a plain additive tone.
"""

import array
import math
import os
import random
import sys
import tempfile
import wave

RATE = 44100
BEATS_PER_BAR = 4
MAX_VOICE_SECONDS = 4.0


def _voice_kind(channel):
    text = " ".join(filter(None, (channel.name, channel.sample_path, channel.plugin))).lower()
    for kind, words in (("bass", ("808", "bass", "sub")), ("kick", ("kick", "bd")),
                        ("snare", ("snare", "clap", "rim")),
                        ("hat", ("hat", "hh", "cymbal", "ride", "shaker", "perc"))):
        if any(w in text for w in words):
            return kind
    return "tone"


def _voice(kind, midi, seconds, seed):
    """Mono samples in -1..1 for one note."""
    freq = 440.0 * 2 ** ((midi - 69) / 12)
    if kind == "kick":
        seconds = 0.35
    elif kind == "snare":
        seconds = 0.2
    elif kind == "hat":
        seconds = 0.06
    elif kind == "bass":
        seconds += 0.05
    n = int(min(seconds, MAX_VOICE_SECONDS) * RATE)
    noise = random.Random(seed).random
    out = [0.0] * n
    phase, prev = 0.0, 0.0
    two_pi = 2 * math.pi
    for i in range(n):
        t = i / RATE
        if kind == "kick":
            phase += two_pi * (45 + 105 * math.exp(-t * 30)) / RATE
            out[i] = math.sin(phase) * math.exp(-t * 8)
        elif kind == "snare":
            out[i] = (0.7 * (noise() * 2 - 1) * math.exp(-t * 18)
                      + 0.5 * math.sin(two_pi * 180 * t) * math.exp(-t * 25))
        elif kind == "hat":
            white = noise() * 2 - 1
            out[i] = (white - prev) * 0.5 * math.exp(-t * 60)
            prev = white
        elif kind == "bass":
            out[i] = math.tanh(1.5 * math.sin(two_pi * freq * t)) * math.exp(-t * 2.5)
        else:
            env = min(1.0, t / 0.005, (seconds - t) / 0.03)
            x = two_pi * freq * t
            out[i] = env * (math.sin(x) + 0.5 * math.sin(2 * x) + 0.25 * math.sin(3 * x)) / 1.75
    return out


def render_wav(project, bars, path):
    """Render `bars` bars of the project to a 16-bit 44.1 kHz stereo WAV at `path`."""
    beats = bars * BEATS_PER_BAR
    seconds_per_beat = 60.0 / project.tempo
    frames = int(round(beats * seconds_per_beat * RATE))
    left = [0.0] * frames
    right = [0.0] * frames
    inserts = {ins.index: ins for ins in project.mixer}
    channels = project.channel_map()
    master = inserts.get(0)
    if master is not None and not master.muted:
        for pattern in project.patterns:
            for note in pattern.notes:
                ch = channels.get(note.channel)
                ins = inserts.get(ch.mixer_track) if ch else None
                if ch is None or ch.muted or (ins is not None and ins.muted):
                    continue
                gain = 0.35 * (note.velocity / 127) * ch.volume * master.volume / 0.8
                pan = ch.pan
                if ins is not None and ins.index != 0:
                    gain *= ins.volume / 0.8
                    pan = max(-1.0, min(1.0, pan + ins.pan))
                left_gain, right_gain = gain * min(1.0, 1 - pan), gain * min(1.0, 1 + pan)
                seed = note.channel * 1009 + note.midi * 31 + int(note.start * 96)
                samples = _voice(_voice_kind(ch), note.midi, note.length * seconds_per_beat, seed)
                start = note.start
                while start < beats:
                    first = int(start * seconds_per_beat * RATE)
                    count = min(len(samples), frames - first)
                    for i in range(count):
                        v = samples[i]
                        left[first + i] += v * left_gain
                        right[first + i] += v * right_gain
                    start += pattern.beats
    peak = max(max(map(abs, left), default=0.0), max(map(abs, right), default=0.0))
    scale = 32767 * (0.98 / peak if peak > 0.98 else 1.0)
    pcm = array.array("h", bytes(4 * frames))
    pcm[0::2] = array.array("h", (int(v * scale) for v in left))
    pcm[1::2] = array.array("h", (int(v * scale) for v in right))
    if sys.byteorder == "big":
        pcm.byteswap()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    # Written beside the target and renamed, so nobody sees a half-written file.
    fd, tmp = tempfile.mkstemp(prefix=".render-", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f, wave.open(f, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(pcm.tobytes())
        os.chmod(tmp, 0o644)  # mkstemp makes it private
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
