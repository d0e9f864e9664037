import { describe, expect, it } from "vitest";
import { takeShortfall } from "./takeShortfall";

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
  ])("$name", ({ live, file, pictures, rate, out }) => {
    expect(takeShortfall({ liveSeconds: live, fileSeconds: file, pictures, cameraRate: rate })).toEqual(out);
  });
});
