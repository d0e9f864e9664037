import { describe, expect, it } from "vitest";
import { lostPictures } from "./codecStats";

describe("whether a take lost pictures", () => {
  it.each([
    { name: "every picture kept at the full rate", sent: 300, dropped: 0, slowest: 1, slots: 300, lost: false },
    { name: "a few let go at the full rate", sent: 297, dropped: 3, slowest: 1, slots: 300, lost: false },
    { name: "many let go at the full rate", sent: 270, dropped: 30, slowest: 1, slots: 300, lost: true },
    // An even, lower rate loses no picture on the way, but not every one the camera gave.
    { name: "every picture kept at a lower pace", sent: 100, dropped: 0, slowest: 3, slots: 300, lost: true },
    // A camera that gives 15 a second in a dark room has lost nothing.
    { name: "a camera at half the rate", sent: 150, dropped: 0, slowest: 1, slots: 300, lost: false },
    // A starved machine: the camera's frames were read only now and then.
    { name: "a few frames read in 20 s", sent: 4, dropped: 0, slowest: 1, slots: 537, lost: true },
    { name: "nothing taken at all", sent: 0, dropped: 0, slowest: 1, slots: 0, lost: false },
  ])("$name: $lost", ({ sent, dropped, slowest, slots, lost }) => {
    expect(lostPictures({ sent, dropped, slowest, slots })).toBe(lost);
  });
});
