import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import type { ComponentChildren } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { withPreviewUrl } from "../app/previewUrls";
import type { ToolStep } from "../controller/contracts";
import { shownParts } from "../turn";
import { AnswerActionsContext, ClockContext, type AnswerActions, type Clock } from "./context";
import { formatClock, previewLabel, previewSeconds } from "./format";
import { safeLinkTarget } from "./links";
import { Markdown } from "./Markdown";
import { RenderPlayer } from "./RenderPlayer";
import { ToolStepView } from "./StepView";

afterEach(cleanup);

function actions(over: Partial<AnswerActions> = {}): AnswerActions {
  return {
    openLink: vi.fn(),
    revealRender: vi.fn(async () => undefined),
    retry: vi.fn(),
    edit: vi.fn(),
    copy: vi.fn(async () => true),
    ...over,
  };
}

function withActions(a: AnswerActions, children: ComponentChildren) {
  return <AnswerActionsContext.Provider value={a}>{children}</AnswerActionsContext.Provider>;
}

/** A preview WAV header (our own 44-byte PCM) for `seconds` at 16 kHz mono, as Base64. */
function previewBase64(seconds: number): string {
  const bytes = new Uint8Array(44 + 2 * 16000 * seconds);
  const view = new DataView(bytes.buffer);
  const tag = (at: number, s: string) => [...s].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  tag(0, "RIFF");
  view.setUint32(4, 36 + 2 * 16000 * seconds, true);
  tag(8, "WAVE");
  tag(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 16000, true);
  view.setUint32(28, 32000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  tag(36, "data");
  view.setUint32(40, 2 * 16000 * seconds, true);
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

describe("Markdown", () => {
  it("draws paragraphs, lists, emphasis and code as elements", () => {
    const { container } = render(
      withActions(actions(), <Markdown text={"Set **tempo** to *142*.\n\n- kick `on 1`\n- snare\n\n```python\nfl.tempo = 142\n```"} />),
    );
    expect(container.querySelector("p strong")!.textContent).toBe("tempo");
    expect(container.querySelector("p em")!.textContent).toBe("142");
    expect([...container.querySelectorAll("ul > li")].map((li) => li.textContent)).toEqual(["kick on 1", "snare"]);
    expect(container.querySelector("li code")!.textContent).toBe("on 1");
    expect(container.querySelector(".md-code-block pre code")!.textContent).toBe("fl.tempo = 142");
  });

  it.each([
    ["a script tag", "<script>window.__pwned = 1</script> after", "script"],
    ["an event attribute", '<img src="x" onerror="window.__pwned = 1">', "img"],
    ["a block of raw HTML", '<div onclick="window.__pwned = 1">click</div>', "div[onclick]"],
    ["an iframe", '<iframe src="javascript:window.__pwned=1"></iframe>', "iframe"],
  ])("shows %s as text, never as markup", (_, text, selector) => {
    const { container } = render(withActions(actions(), <Markdown text={text} />));
    expect(container.querySelector(selector)).toBeNull();
    expect(container.textContent).toContain(text.slice(0, 12));
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("follows http(s) and mailto links through the link route; other targets are inert text", () => {
    const a = actions();
    const { container } = render(
      withActions(
        a,
        <Markdown text={"[docs](https://example.com/x) [mail](mailto:a@b.c) [js](javascript:alert(1)) [data](data:text/html,hi) [file](file:///etc/passwd) [vb](JAVASCRIPT:x)"} />,
      ),
    );
    const links = [...container.querySelectorAll("a")];
    expect(links.map((l) => l.getAttribute("href"))).toEqual(["https://example.com/x", "mailto:a@b.c"]);
    expect([...container.querySelectorAll(".md-link-inert")].map((s) => s.textContent)).toEqual(["js", "data", "file", "vb"]);
    fireEvent.click(links[0]);
    expect(a.openLink).toHaveBeenCalledWith("https://example.com/x");
  });

  it("copies a code block and says so", async () => {
    const a = actions();
    render(withActions(a, <Markdown text={"```\nx = 1\n```"} />));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
    expect(a.copy).toHaveBeenCalledWith("x = 1");
    expect(screen.getByRole("button", { name: "Copy code" }).textContent).toBe("Copied");
  });

  it("says when the copy failed", async () => {
    render(withActions(actions({ copy: async () => false }), <Markdown text={"```\nx\n```"} />));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
    expect(screen.getByRole("button", { name: "Copy code" }).textContent).toBe("Copy failed");
  });
});

describe("link targets", () => {
  it.each([
    ["https://a.b/c", "https://a.b/c"],
    ["  HTTP://a.b  ", "HTTP://a.b"],
    ["mailto:x@y.z", "mailto:x@y.z"],
    ["javascript:alert(1)", null],
    [" javascript:alert(1)", null],
    ["java\tscript:alert(1)", null],
    ["https://a.b/\u0000x", null],
    ["vbscript:x", null],
    ["/relative", null],
    ["tavlo://app/index.html", null],
  ])("%j → %j", (href, expected) => {
    expect(safeLinkTarget(href)).toBe(expected);
  });
});

describe("formats", () => {
  it("clock, preview length and label", () => {
    expect([0, 7, 43, 75, 3600].map(formatClock)).toEqual(["0:00", "0:07", "0:43", "1:15", "60:00"]);
    expect(previewSeconds(previewBase64(12))).toBe(12);
    expect(previewSeconds("UklGRg==")).toBeNull();
    expect(previewLabel(12, 43)).toBe("12 s preview of 0:43");
    expect(previewLabel(12, null)).toBe("12 s preview");
    expect(previewLabel(null, 43)).toBe("Preview of 0:43");
  });
});

describe("arrival order", () => {
  const s = (call_id: string, position: number): ToolStep => ({ call_id, position, tool: "run", code: "", status: "ok", stdout: "" });
  it("places steps where they arrived; records without parts show steps, then text", () => {
    const steps = [s("a", 0), s("b", 1)];
    const parts = shownParts({
      steps,
      assistant_text: "one two",
      parts: [{ kind: "text", text: "one " }, { kind: "step", key: "#0" }, { kind: "text", text: "two" }],
    });
    expect(parts.map((p) => (p.kind === "text" ? p.text : p.step.call_id))).toEqual(["one ", "a", "two", "b"]);
    const legacy = shownParts({ steps, assistant_text: "done" });
    expect(legacy.map((p) => (p.kind === "text" ? p.text : p.step.call_id))).toEqual(["a", "b", "done"]);
  });
});

describe("steps", () => {
  it("a running step counts its elapsed time every second from the injected clock", () => {
    let now = 10_000;
    let tick: () => void = () => undefined;
    const clock: Clock = { now: () => now, every: (_, fn) => ((tick = fn), () => undefined) };
    const { container } = render(
      <ClockContext.Provider value={clock}>
        <ToolStepView step={{ call_id: "a", tool: "run", code: "x", status: "running", stdout: "", started_at: 3_000 }} />
      </ClockContext.Provider>,
    );
    expect(container.querySelector(".step-elapsed")!.textContent).toBe("0:07");
    now = 75_400;
    act(() => tick());
    expect(container.querySelector(".step-elapsed")!.textContent).toBe("1:12");
    expect(container.querySelector(".tool-step-title")!.textContent).toBe("Executing Python in FL Studio...");
  });

  it("a finished step shows its first actions below its title, and copies its code and output", async () => {
    const a = actions();
    const { container } = render(
      withActions(
        a,
        <ToolStepView
          step={{ call_id: "a", tool: "run", code: "fl.tempo=142", status: "ok", stdout: "ok\n", actions: ["Tempo 142.0 BPM", "", "Added Kick", "Added Snare", "Added Hat"] }}
        />,
      ),
    );
    expect([...container.querySelectorAll(".step-actions li")].map((li) => li.textContent)).toEqual([
      "Tempo 142.0 BPM",
      "Added Kick",
      "Added Snare",
    ]);
    expect(container.querySelector(".step-elapsed")).toBeNull();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Copy output" })));
    expect(a.copy).toHaveBeenCalledWith("ok\n");
  });
});

describe("render player", () => {
  // As the conversation keeps a completed step: the preview as an object URL and its length.
  const take = (name: string, seconds: number, whole?: number): ToolStep => withPreviewUrl({
    call_id: name,
    tool: "run",
    code: "",
    status: "ok",
    stdout: "",
    render_wav_path: `/k/renders/${name}.wav`,
    render_preview_base64: previewBase64(seconds),
    render_mime_type: "audio/wav",
    ...(whole === undefined ? {} : { render_seconds: whole }),
  });

  it("says it is a preview of the whole render and shows the file through the reveal route", async () => {
    const a = actions();
    const { container } = render(withActions(a, <RenderPlayer step={take("bounce", 12, 43)} />));
    expect(container.querySelector(".render-kind")!.textContent).toBe("12 s preview of 0:43");
    expect(container.querySelector(".ab-switch")).toBeNull();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Show in folder" })));
    expect(a.revealRender).toHaveBeenCalledWith("/k/renders/bounce.wav");
  });

  it("shows a refused reveal beside the player", async () => {
    const a = actions({ revealRender: async () => Promise.reject(new Error("Render file no longer exists: /k/x.wav")) });
    render(withActions(a, <RenderPlayer step={take("x", 2, 2)} />));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Show in folder" })));
    expect((await screen.findByRole("alert")).textContent).toBe("Render file no longer exists: /k/x.wav");
  });

  /** The element's media as a fake: loads on play, and a load() gives it all back. */
  function fakeMedia(audio: HTMLAudioElement) {
    const m = { ready: 0, paused: true, at: 0, loads: 0 };
    const event = (name: string) => audio.dispatchEvent(new Event(name));
    Object.defineProperties(audio, {
      readyState: { get: () => m.ready },
      paused: { get: () => m.paused },
      ended: { get: () => false },
      duration: { get: () => (m.ready ? 12 : NaN) },
      currentTime: { get: () => m.at, set: (v: number) => void (m.at = v) },
    });
    audio.play = async () => {
      if (!m.ready) {
        m.ready = 4;
        event("loadedmetadata");
      }
      m.paused = false;
      event("play");
    };
    audio.pause = () => {
      if (!m.paused) event("pause");
      m.paused = true;
    };
    audio.load = () => {
      m.ready = 0;
      m.at = 0;
      m.loads += 1;
    };
    return m;
  }

  it("shows the preview's length and takes a seek before anything has loaded", () => {
    const { container } = render(withActions(actions(), <RenderPlayer step={take("bounce", 12, 43)} />));
    const slider = screen.getByLabelText("Preview position") as HTMLInputElement;
    expect(container.querySelector(".render-time")!.textContent).toBe("0:00 / 0:12");
    expect(slider.max).toBe("12");
    const media = fakeMedia(container.querySelector("audio")!);
    act(() => void fireEvent.input(slider, { target: { value: "3.5" } }));
    expect(container.querySelector(".render-time")!.textContent).toBe("0:03 / 0:12");
    expect(slider.getAttribute("aria-valuetext")).toBe("0:03 of 0:12");
    // Playing loads the preview and starts it from the seek.
    act(() => void fireEvent.click(screen.getByRole("button", { name: "Play preview" })));
    expect(media.at).toBe(3.5);
    expect(screen.getByRole("button", { name: "Pause preview" })).toBeTruthy();
  });

  it("plays one preview at a time: starting one gives back the media of the one before", async () => {
    const { container } = render(
      withActions(
        actions(),
        <>
          <RenderPlayer step={take("one", 12)} />
          <RenderPlayer step={take("two", 12)} />
        </>,
      ),
    );
    const players = [...container.querySelectorAll<HTMLElement>(".render-player")];
    const [one, two] = players.map((p) => fakeMedia(p.querySelector("audio")!));
    const play = (i: number) => act(() => void fireEvent.click(within(players[i]).getByRole("button", { name: "Play preview" })));

    await play(0);
    one.at = 4.2;
    await play(1);
    expect(one).toMatchObject({ paused: true, ready: 0, loads: 1 });
    expect(two.paused).toBe(false);
    expect((within(players[0]).getByLabelText("Preview position") as HTMLInputElement).value).toBe("4.2");

    // Back to the first: it starts where it was, and the second lets go in turn.
    await play(0);
    expect(one).toMatchObject({ paused: false, at: 4.2 });
    expect(two).toMatchObject({ paused: true, ready: 0, loads: 1 });
  });

  it("A/B plays the previous render in the same player", () => {
    const { container } = render(withActions(actions(), <RenderPlayer step={take("new", 12, 43)} previous={take("old", 8, 8)} />));
    const audio = container.querySelector("audio")!;
    const first = audio.getAttribute("src");
    const ab = container.querySelector<HTMLButtonElement>(".ab-switch")!;
    expect(ab.getAttribute("aria-pressed")).toBe("false");
    act(() => void fireEvent.click(ab));
    expect(ab.getAttribute("aria-pressed")).toBe("true");
    expect(audio.getAttribute("src")).not.toBe(first);
    expect(container.querySelector(".render-name")!.textContent).toBe("old.wav");
    expect(container.querySelector(".render-kind")!.textContent).toBe("8 s preview of 0:08");
    act(() => void fireEvent.click(ab));
    expect(audio.getAttribute("src")).toBe(first);
  });
});
