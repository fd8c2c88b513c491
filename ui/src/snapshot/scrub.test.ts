import { describe, expect, it } from "vitest";
import { scrubPathToBaseName, scrubPathsInText } from "./scrub";

describe("scrubPathToBaseName", () => {
  it.each([
    ["", ""],
    ["   ", ""],
    ["  Lead Synth  ", "Lead Synth"],
    ["C:\\Samples\\Kick 01.wav", "Kick 01.wav"],
    ["d:/Packs/Snare.wav", "Snare.wav"],
    ["Kick / Snare", "Kick / Snare"],
    ["Kick/Snare", "Snare"],
    ["/Users/ana/Music/808.wav", "808.wav"],
    ["~/Samples/Hats/", "Hats"],
    ["\\\\nas\\share\\hat.wav", "hat.wav"],
    ["file:///Users/ana/x.wav", "x.wav"],
    ["FILE://C:/Packs/y.wav", "y.wav"],
    ["file:///C:/Packs/z.wav", "z.wav"],
    ["C:\\", ""],
    ["/", ""],
    ["Sytrus", "Sytrus"],
    ["x".repeat(200), "x".repeat(160)],
    [`/a/${"y".repeat(200)}`, "y".repeat(160)],
  ])("%j becomes %j", (input, output) => {
    expect(scrubPathToBaseName(input)).toBe(output);
  });
});

describe("scrubPathsInText", () => {
  it.each([
    ["", ""],
    ["  C5 E5 G5@[0,0.5,1]  ", "C5 E5 G5@[0,0.5,1]"],
    ["from /home/bob/beats/loop.wav here", "from loop.wav here"],
    ["/USERS/Ana/x/Kick.wav", "Kick.wav"],
    ["C:\\Users\\x\\a.wav and D:/b/c.wav", "a.wav and c.wav"],
    ["\\\\server\\share\\x.wav", "x.wav"],
    ["~/x/y.wav", "y.wav"],
    ["file:///tmp/a.wav;", "a.wav;"],
    ['"/Volumes/Ext/Drums/Kick.wav"', '"Kick.wav"'],
    ["<~\\Music\\b.wav>|", "<b.wav>|"],
    // Only the named top-level folders mark an absolute path inside text.
    ["/usr/local/thing and /Users/", "/usr/local/thing and /Users/"],
    ["z".repeat(300), "z".repeat(240)],
  ])("%j becomes %j", (input, output) => {
    expect(scrubPathsInText(input)).toBe(output);
  });
});
