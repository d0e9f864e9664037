import { describe, expect, it } from "vitest";
import { tokenizeScript } from "../lib/script";
import type { CursorPair } from "./timeline";
import { cameraCues, nextCue, readCue, shotAt, shotSegments, type ShotCue } from "./cues";

describe("readCue", () => {
  it.each([
    ["[screen]", "screen"],
    ["[ Screen ]", "screen"],
    ["[camera 2]", 2],
    ["[CAMERA 2]", 2],
    ["[cam2]", 2],
    ["[camera   3]", 3],
    ["[Cam 9]", 9],
    ["[camera 01]", 1],
    ["[camera 0]", null],
    ["[camera 10]", null],
    ["[camera 99]", null],
    ["[camera]", null],
    ["[camera two]", null],
    ["[screen left]", null],
    ["[camera 2 wide]", null],
    ["[cameras 2]", null],
    ["[pause]", null],
  ])("%s → %s", (text, shot) => {
    expect(readCue(text)).toBe(shot);
  });
});

const SCRIPT =
  "Hello there friends [camera 2] this is the second angle [screen] look at this [pause] chart here [camera 1] back to me";
// Tokens: 0 Hello 1 there 2 friends 3 [camera 2] 4 this 5 is 6 the 7 second 8 angle
// 9 [screen] 10 look 11 at 12 this 13 [pause] 14 chart 15 here 16 [camera 1] 17 back 18 to 19 me
const tokens = tokenizeScript(SCRIPT).tokens;
const cues = cameraCues(tokens);

describe("cameraCues and shotAt", () => {
  it("reads cues in token order and ignores other directions", () => {
    expect(cues).toEqual([
      { i: 3, shot: 2 },
      { i: 9, shot: "screen" },
      { i: 16, shot: 1 },
    ]);
  });

  it.each([
    [0, 1],
    [3, 1],
    [4, 2],
    [9, 2],
    [10, "screen"],
    [16, "screen"],
    [17, 1],
    [500, 1],
  ])("token %i is on shot %s", (token, shot) => {
    expect(shotAt(cues, token)).toBe(shot);
  });

  it("takes effect after the cue's own token", () => {
    const at10: ShotCue[] = [{ i: 10, shot: 2 }];
    expect(shotAt(at10, 10)).toBe(1);
    expect(shotAt(at10, 11)).toBe(2);
  });
});

describe("nextCue", () => {
  it.each([
    // From the start: "Hello there friends" are 3 words before [camera 2].
    [0, { cue: { i: 3, shot: 2 }, words: 3 }],
    [3, { cue: { i: 3, shot: 2 }, words: 0 }],
    [4, { cue: { i: 9, shot: "screen" }, words: 5 }],
    // [pause] is not a word: look at this chart here = 5.
    [10, { cue: { i: 16, shot: 1 }, words: 5 }],
    [17, null],
  ])("from token %i", (cursor, want) => {
    expect(nextCue(cues, tokens, cursor)).toEqual(want);
  });

  it("skips a cue that names the shot already in force", () => {
    const t = tokenizeScript("one [camera 1] two three [camera 2] four").tokens;
    expect(nextCue(cameraCues(t), t, 0)).toEqual({ cue: { i: 4, shot: 2 }, words: 3 });
  });
});

describe("shotSegments", () => {
  const cursor = (pairs: [number, number][]): CursorPair[] => pairs;

  it("maps cursor times to shots", () => {
    expect(
      shotSegments(
        cues,
        cursor([
          [0, 0],
          [1.2, 4],
          [3, 7],
          [4.5, 10],
          [8, 17],
        ]),
        10,
      ),
    ).toEqual([
      { start: 0, end: 1.2, shot: 1 },
      { start: 1.2, end: 4.5, shot: 2 },
      { start: 4.5, end: 8, shot: "screen" },
      { start: 8, end: 10, shot: 1 },
    ]);
  });

  it("merges away a shot shorter than 0.3 s", () => {
    expect(
      shotSegments(
        cues,
        cursor([
          [0, 0],
          [2, 4],
          [2.2, 2],
          [5, 2],
        ]),
        6,
      ),
    ).toEqual([{ start: 0, end: 6, shot: 1 }]);
  });

  it("closes the gap a dropped shot leaves between two different shots", () => {
    expect(
      shotSegments(
        cues,
        cursor([
          [0, 0],
          [2, 4],
          [2.1, 10],
          [4, 10],
        ]),
        6,
      ),
    ).toEqual([
      { start: 0, end: 2.1, shot: 1 },
      { start: 2.1, end: 6, shot: "screen" },
    ]);
  });

  it("gives nothing without cues or cursor pairs", () => {
    const plain = tokenizeScript("just words [pause] here").tokens;
    expect(shotSegments(cameraCues(plain), cursor([[0, 0]]), 5)).toEqual([]);
    expect(shotSegments(cues, [], 5)).toEqual([]);
  });

  it("covers a real-size take with contiguous segments", () => {
    const words: string[] = [];
    for (let k = 0; k < 3000; k++) words.push(k % 150 === 0 ? `[camera ${1 + ((k / 150) % 3)}]` : `w${k}`);
    const t = tokenizeScript(words.join(" ")).tokens;
    const c = cameraCues(t);
    const pairs: CursorPair[] = [];
    for (let k = 0; k < 3000; k++) pairs.push([k * 0.4, k]);
    const segs = shotSegments(c, pairs, 1200);
    expect(segs.length).toBe(20);
    expect(segs[0].start).toBe(0);
    expect(segs[segs.length - 1].end).toBe(1200);
    for (let k = 1; k < segs.length; k++) {
      expect(segs[k].start).toBe(segs[k - 1].end);
      expect(segs[k].shot).not.toBe(segs[k - 1].shot);
    }
  });
});
