import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToolStep } from "../controller/contracts";
import type { TurnRecord } from "../controller/state";
import { TurnCard } from "./TurnCard";

afterEach(cleanup);

const checkpoint = { checkpoint_id: "c", path: "/p/.tavlo-checkpoints/c.flp", project_path: "/p/a.flp", created_at: "1" };

function turn(fields: Partial<TurnRecord> = {}): TurnRecord {
  return {
    id: "turn-1",
    user_prompt: "808 trap bounce\nin F minor",
    user_audio: [],
    assistant_text: "",
    steps: [],
    status: "done",
    mutated_fl: false,
    created_at: 0,
    ...fields,
  };
}

const step = (fields: Partial<ToolStep>): ToolStep => ({ call_id: "a", tool: "run", code: "fl.tempo = 142", status: "ok", stdout: "", ...fields });

describe("TurnCard", () => {
  it("shows each step with its title, code, output and traceback, and a render player after a render", () => {
    const { container } = render(
      <TurnCard
        turn={turn({
          mutated_fl: true,
          model: "tavlo-studio-1",
          checkpoint,
          assistant_text: "Done: 142 BPM.",
          steps: [
            step({ call_id: "a", status: "ok", duration_ms: 1250, stdout: "tempo=142" }),
            step({
              call_id: "b",
              status: "ok",
              duration_ms: 0,
              render_wav_path: "C:\\Renders\\bounce.wav",
              render_preview_url: "blob:tavlo://app/preview-1",
              render_mime_type: "",
            }),
            step({ call_id: "c", status: "error", traceback: "NameError: x", duration_ms: 60000 }),
            step({ call_id: "d", status: "running" }),
          ],
        })}
        reverting={false}
        onRevert={() => undefined}
      />,
    );
    const steps = [...container.querySelectorAll("details.tool-step")];
    expect(steps.map((s) => s.className)).toEqual(["tool-step ok", "tool-step ok", "tool-step error", "tool-step running"]);
    expect(steps.map((s) => s.querySelector(".tool-step-title")!.textContent)).toEqual([
      "Executed Python in FL Studio · 1.3s",
      "Executed Python in FL Studio",
      "Python error in FL Studio · 60.0s",
      "Executing Python in FL Studio...",
    ]);
    expect(steps.every((s) => !(s as HTMLDetailsElement).open)).toBe(true);
    expect(steps[0].querySelector(".code-pre")!.textContent).toBe("fl.tempo = 142");
    expect(steps[0].querySelector(".stdout-pre")!.textContent).toBe("tempo=142");
    expect(steps[1].querySelector(".stdout-pre")).toBeNull();
    expect(steps[2].querySelector(".stdout-pre.err")!.textContent).toBe("NameError: x");

    // The player follows the step that rendered, before the next step.
    const player = container.querySelector(".render-player")!;
    expect(player.previousElementSibling).toBe(steps[1].parentElement);
    expect(player.textContent).toContain("bounce.wav");
    // Not a WAV header this player can measure: it says only what it is.
    expect(player.querySelector(".render-kind")!.textContent).toBe("Preview");
    const audio = screen.getByLabelText("Rendered audio bounce.wav") as HTMLAudioElement;
    expect(audio.getAttribute("src")).toMatch(/^blob:/);
    // The page's own transport over an element that loads nothing until it plays.
    expect(audio.getAttribute("preload")).toBe("none");
    expect(audio.hasAttribute("controls")).toBe(false);
    expect(within(player as HTMLElement).getByRole("button", { name: "Play preview" })).toBeTruthy();

    expect(container.querySelector(".assistant-prose")!.textContent).toBe("Done: 142 BPM.");
    expect(container.querySelector(".user-bubble")!.textContent).toBe("808 trap bounce\nin F minor");
    expect(container.querySelector(".turn-meta")!.textContent).toBe("tavlo-studio-1");
  });

  it("shows the waiting line only while streaming without text or steps", () => {
    const { container, rerender } = render(<TurnCard turn={turn({ status: "streaming" })} reverting={false} onRevert={() => undefined} />);
    expect(container.textContent).toContain("Listening & planning...");
    rerender(<TurnCard turn={turn({ status: "streaming", steps: [step({ status: "running" })] })} reverting={false} onRevert={() => undefined} />);
    expect(container.textContent).not.toContain("Listening & planning...");
    rerender(<TurnCard turn={turn({ status: "done" })} reverting={false} onRevert={() => undefined} />);
    expect(container.textContent).not.toContain("Listening & planning...");
  });

  it.each([
    ["no model, no tool steps: no foot", turn(), null],
    ["model without tool steps: foot with the model, no revert", turn({ model: "m-1" }), { meta: "m-1", button: null }],
    ["tool steps without checkpoint: no revert", turn({ mutated_fl: true }), { meta: "Tavlo", button: null }],
    ["tool steps with checkpoint", turn({ mutated_fl: true, checkpoint }), { meta: "Tavlo", button: "Revert Turn" }],
    ["reverted", turn({ mutated_fl: true, checkpoint, reverted: true }), { meta: "Tavlo", button: "Reverted" }],
  ])("foot: %s", (_, record, expected) => {
    const { container } = render(<TurnCard turn={record} reverting={false} onRevert={() => undefined} />);
    const foot = container.querySelector(".turn-foot");
    if (expected === null) {
      expect(foot).toBeNull();
      return;
    }
    expect(foot!.querySelector(".turn-meta")!.textContent).toBe(expected.meta);
    const button = foot!.querySelector("button");
    expect(button?.textContent ?? null).toBe(expected.button);
    if (expected.button === "Reverted") expect(button!.disabled).toBe(true);
  });

  it("revert button calls back with the turn id and is disabled while reverting", () => {
    const onRevert = vi.fn();
    const record = turn({ mutated_fl: true, checkpoint });
    const { rerender } = render(<TurnCard turn={record} reverting={false} onRevert={onRevert} />);
    fireEvent.click(screen.getByRole("button", { name: "Revert Turn" }));
    expect(onRevert).toHaveBeenCalledWith("turn-1");
    rerender(<TurnCard turn={record} reverting={true} onRevert={onRevert} />);
    const button = screen.getByRole("button", { name: "Revert Turn" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.querySelector(".spin")).not.toBeNull();
  });

  it("shows producer edits, attachments and the error", () => {
    const { container } = render(
      <TurnCard
        turn={turn({
          status: "error",
          error_message: "Turn request failed (500): boom",
          user_audio: [{ id: "aud-1", name: "loop.wav", mime_type: "audio/wav", base64: "", size_bytes: 1 }],
          human_edits: {
            total_changes: 1,
            edits: [{ category: "tempo", target: "Master Tempo", kind: "tempo_changed", detail: "Changed tempo from 120.0 to 98.0 BPM" }],
            summary: "",
          },
        })}
        reverting={false}
        onRevert={() => undefined}
      />,
    );
    const badge = container.querySelector("details.human-edits-pill")!;
    expect(badge.querySelector("summary")!.textContent).toBe("Synced 1 producer edit from FL Studio");
    expect(badge.querySelector(".edit-category")!.textContent).toBe("tempo");
    expect(badge.querySelector(".edit-detail")!.textContent).toBe("Changed tempo from 120.0 to 98.0 BPM");
    expect(container.querySelector(".turn-audio .audio-chip")!.textContent).toBe("loop.wav");
    expect(screen.getByRole("alert").textContent).toBe("Turn request failed (500): boom");
  });

  it("draws again only when its turn, its reverting flag or its handler changes", () => {
    const drawn: string[] = [];
    (globalThis as { __tavloRenderProbe?: unknown }).__tavloRenderProbe = (c: string) => drawn.push(c);
    try {
      const t = turn({ steps: [step({ render_preview_url: "blob:tavlo://app/preview-1" })] });
      const onRevert = () => undefined;
      const view = render(<TurnCard turn={t} reverting={false} onRevert={onRevert} />);
      const src = view.container.querySelector("audio")!.getAttribute("src");
      drawn.length = 0;
      view.rerender(<TurnCard turn={t} reverting={false} onRevert={onRevert} />);
      expect(drawn).toEqual([]);
      view.rerender(<TurnCard turn={{ ...t, assistant_text: "more" }} reverting={false} onRevert={onRevert} />);
      expect(drawn).toEqual(["turn-card", "render-player"]);
      expect(view.container.querySelector("audio")!.getAttribute("src")).toBe(src);
    } finally {
      delete (globalThis as { __tavloRenderProbe?: unknown }).__tavloRenderProbe;
    }
  });

  it.each([
    ["after a partial answer", "Half an ans", true],
    ["with no answer (the text is the mark)", "Stopped.", false],
  ])("marks a stopped turn %s", (_, text, marked) => {
    const { container } = render(
      <TurnCard turn={turn({ assistant_text: text, stopped: true })} reverting={false} onRevert={() => undefined} />,
    );
    expect(container.querySelector(".assistant-prose")!.textContent).toBe(text);
    expect(container.querySelector(".turn-stopped")?.textContent ?? null).toBe(marked ? "Stopped." : null);
  });
});
