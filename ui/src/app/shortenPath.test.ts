import { describe, expect, it } from "vitest";
import { shortenPathMiddle } from "./shortenPath";

describe("shortenPathMiddle", () => {
  it.each<[string, number, string]>([
    ["/home/ada/Kits", 20, "/home/ada/Kits"],
    ["/home/ada/Splice/Sounds/packs/Lo-Fi Keys", 30, "/home/ada/Splice/S…/Lo-Fi Keys"],
    ["/home/ada/Splice/Sounds/packs/Lo-Fi Keys/", 30, "/home/ada/Splice/…/Lo-Fi Keys/"],
    ["C:\\Users\\ada\\Splice\\Sounds\\packs\\808 Mafia", 30, "C:\\Users\\ada\\Splice…\\808 Mafia"],
    ["/a/A Very Long Pack Name Indeed", 20, "…/A Very Long Pack Name Indeed"],
    ["/home/ada/Kits/🥁 Drums of the world", 25, "/ho…/🥁 Drums of the world"],
  ])("%s in %i characters", (path, max, shown) => {
    const short = shortenPathMiddle(path, max);
    expect(short).toBe(shown);
    // Within the budget, unless the pack's name alone is longer.
    const tail = path.replace(/[/\\]+$/, "").split(/[/\\]/).pop()!;
    expect(Array.from(short).length).toBeLessThanOrEqual(Math.max(max, Array.from(tail).length + 2));
    expect(short).toContain(tail);
  });
});
