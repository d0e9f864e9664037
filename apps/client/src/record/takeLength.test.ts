import { describe, expect, it } from "vitest";
import { fitTimeline } from "./takeLength";
import type { TakeTimeline } from "./timeline";

const timeline: TakeTimeline = {
  duration: 8.5,
  words: [
    { w: "we", t: 0.4 },
    { w: "made", t: 3.9 },
    { w: "a", t: 4.0 },
    { w: "thing", t: 6.2 },
  ],
  levels: { step: 0.1, rms: Array.from({ length: 86 }, (_, i) => i / 100) },
  cursor: [
    [0, 12],
    [3.9, 13],
    [6.2, 15],
  ],
};

describe("a take's timeline fitted to the length its file holds", () => {
  it("drops what was heard past the end of a file shorter than the take ran", () => {
    const fit = fitTimeline(timeline, 4);
    expect(fit.duration).toBe(4);
    expect(fit.words.map((w) => w.w)).toEqual(["we", "made", "a"]);
    // Slots 0 to 40 cover 0 to 4.0 s.
    expect(fit.levels.rms).toHaveLength(41);
    expect(fit.cursor).toEqual([
      [0, 12],
      [3.9, 13],
    ]);
  });

  it("keeps the cursor at the start of a file that ends before the first move", () => {
    expect(fitTimeline(timeline, 0.3).cursor).toEqual([[0, 12]]);
  });

  it("keeps everything of a file as long as the take or longer, at the file's length", () => {
    expect(fitTimeline(timeline, 8.6)).toEqual({ ...timeline, duration: 8.6 });
  });
});
