import { describe, expect, it } from "vitest";
import { longestStretch, takeShortfall } from "./takeShortfall";

describe("what a saved take holds against what it ran", () => {
  it.each([
    { name: "a whole take", live: 11.6, file: 11.5, pictures: 345, rate: 30, out: {} },
    // The recorder starts and stops a fraction of a second off the take's clock.
    { name: "a file a second short", live: 11.6, file: 10.7, pictures: 321, rate: 30, out: {} },
    { name: "a take live 11.6 s saved with 10 pictures in 8.1 s", live: 11.6, file: 8.1, pictures: 10, rate: 30, out: { heldSeconds: 8.1, lostPictures: true } },
    { name: "a file 3 s short with every picture in it", live: 11.6, file: 8.6, pictures: 258, rate: 30, out: { heldSeconds: 8.6 } },
    // Over a long take the slack grows: 2 s short of ten minutes is whole, 20 s short isn't.
    { name: "ten minutes, 2 s short", live: 600, file: 598, pictures: 17_940, rate: 30, out: {} },
    { name: "ten minutes, 20 s short", live: 600, file: 580, pictures: 17_400, rate: 30, out: { heldSeconds: 580 } },
    { name: "a third of the pictures, over the whole time", live: 20, file: 20, pictures: 200, rate: 30, out: { lostPictures: true } },
    // A camera giving 15 a second in a dark room loses nothing: its own rate is the measure.
    { name: "a camera at 15 a second, all kept", live: 20, file: 20, pictures: 300, rate: 15, out: {} },
    { name: "just over half the pictures", live: 20, file: 20, pictures: 301, rate: 30, out: {} },
    // Pictures are weighed over the time the file holds: a short file isn't also said to lack them.
    { name: "a short file full of pictures", live: 10, file: 4, pictures: 120, rate: 30, out: { heldSeconds: 4 } },
    { name: "a sound-only take, short", live: 10, file: 6.04, pictures: null, rate: null, out: { heldSeconds: 6 } },
    { name: "a camera whose rate isn't known", live: 10, file: 10, pictures: 3, rate: null, out: {} },
    { name: "a file that can't be read", live: 10, file: null, pictures: null, rate: 30, out: {} },
    { name: "a file of no length", live: 10, file: 0, pictures: 0, rate: 30, out: {} },
    // A hole in the middle: the file is as long as the take, but 5.9 s of it hold no picture.
    { name: "a 12 s take with a 5.9 s hole", live: 12.1, file: 12, pictures: 183, rate: 30, gap: 5.94, out: { holeSeconds: 5.9 } },
    // Its pictures are weighed beside the hole: a picture every other slot of the rest is still too few.
    { name: "a hole and too few pictures around it", live: 12, file: 12, pictures: 80, rate: 30, gap: 6, out: { holeSeconds: 6, lostPictures: true } },
    { name: "a short file with a hole", live: 14, file: 10, pictures: 120, rate: 30, gap: 6, out: { heldSeconds: 10, holeSeconds: 6 } },
    { name: "a sound-only take that went quiet 3 s", live: 10, file: 10, pictures: null, rate: null, gap: 3, out: { holeSeconds: 3 } },
    // A slow machine's second without a picture is lost pictures at most, never a hole.
    { name: "a 1.9 s stretch without a picture", live: 12, file: 12, pictures: 300, rate: 30, gap: 1.9, out: {} },
    { name: "a gap not read", live: 12, file: 12, pictures: 360, rate: 30, gap: null, out: {} },
  ])("$name", ({ live, file, pictures, rate, out, ...rest }) => {
    const longestGap = "gap" in rest ? rest.gap : undefined;
    expect(takeShortfall({ liveSeconds: live, fileSeconds: file, pictures, cameraRate: rate, longestGap })).toEqual(out);
  });
});

describe("the longest stretch between a file's packets", () => {
  const frames = (from: number, to: number, rate = 30) =>
    Array.from({ length: Math.round((to - from) * rate) }, (_, i) => from + i / rate);
  it.each([
    { name: "no packets", times: [], out: 0 },
    { name: "one packet", times: [3], out: 0 },
    { name: "pictures at 30 a second", times: frames(0, 12), out: 1 / 30 },
    // A take paused for a minute: its recorder leaves the paused time out, so its packets run on.
    { name: "a paused take's pictures", times: [...frames(0, 4), ...frames(4, 8)], out: 1 / 30 },
    { name: "pictures with a 6 s stall", times: [...frames(0, 3), ...frames(9, 12)], out: 9 - (3 - 1 / 30) },
    // Pictures come in decoding order: one shown before the one decoded ahead of it is no gap.
    { name: "pictures out of order", times: [0, 0.066, 0.033, 0.1, 0.133], out: 0.034 },
  ])("$name", ({ times, out }) => {
    expect(longestStretch(times)).toBeCloseTo(out, 6);
  });
});
