import { describe, expect, it } from "vitest";
import { alignBySound } from "./align";
import {
  ALIGN_SLACK_SECONDS,
  ALIGN_SPAN_SECONDS,
  alignAngleSound,
  alignWindows,
  windowsFor,
  type SoundReader,
} from "./alignWindow";
import { hear, roomSound } from "./soundFixture.testkit";

const RATE = 16000;
const FINE_FRAME = 0.002;
const room = roomSound(23, 420);

/** A recording read in stretches, as the hub's reader gives them; each stretch asked for is noted. */
function reader(samples: Float32Array, asked: [number, number][]): SoundReader {
  return async (from, to) => {
    asked.push([from, to]);
    const a = Math.max(0, Math.round(from * RATE));
    const b = Math.min(samples.length, Number.isFinite(to) ? Math.round(to * RATE) : samples.length);
    return b > a ? { samples: samples.subarray(a, b), rate: RATE, start: a / RATE } : null;
  };
}

describe("alignAngleSound", () => {
  // Room time where the take and the angle start and how long each is ([from, seconds]); `clockError` is
  // how far the devices' clocks misplace the angle's start (null: unknown).
  it.each([
    { name: "a short take, the camera 2.5 s early", take: [10, 20], angle: [7.5, 24], clockError: 0.3 },
    { name: "a short take, no clock", take: [10, 25], angle: [13.2, 20], clockError: null },
    { name: "five minutes, the camera 40 s in", take: [5, 300], angle: [45, 200], clockError: 0.8 },
    { name: "five minutes each, the camera 4 s early", take: [30, 300], angle: [26, 300], clockError: -1.2 },
    { name: "five minutes, the camera 60 s in, no clock", take: [0, 300], angle: [60, 120], clockError: null },
  ])(
    "$name: the offset the whole sounds give",
    async ({ take: [takeFrom, takeSeconds], angle: [angleFrom, angleSeconds], clockError }) => {
      const take = hear(room, takeFrom, takeSeconds, RATE, 1);
      const angle = hear(room, angleFrom, angleSeconds, RATE, 2);
      const whole = alignBySound(take, RATE, angle, RATE);
      expect(whole).not.toBeNull();
      const joins = clockError === null ? null : angleFrom - takeFrom + clockError;
      const asked: [number, number][] = [];
      const got = await alignAngleSound(reader(take, asked), reader(angle, asked), joins, takeSeconds, angleSeconds);
      expect(got).not.toBeNull();
      expect(Math.abs(got!.offset - whole!.offset)).toBeLessThanOrEqual(FINE_FRAME);
      expect(Math.abs(got!.offset - (takeFrom - angleFrom))).toBeLessThanOrEqual(FINE_FRAME);
      // With the clocks to go by, a long recording is never read whole.
      if (joins !== null) {
        for (const [from, to] of asked) {
          expect(to - from).toBeLessThanOrEqual(ALIGN_SPAN_SECONDS + 2 * ALIGN_SLACK_SECONDS);
        }
      }
    },
  );

  it("gives none rather than a chance match when the clocks misplace the angle by more than the slack", async () => {
    const take = hear(room, 0, 300, RATE, 1);
    const angle = hear(room, 60, 120, RATE, 2);
    expect(await alignAngleSound(reader(take, []), reader(angle, []), 10, 300, 120)).toBeNull();
  });

  it("gives none for sound that can't be lined up, reading only the stretches when the clocks say where", async () => {
    const asked: [number, number][] = [];
    const silent = new Float32Array(RATE * 200);
    expect(await alignAngleSound(reader(silent, asked), reader(silent, asked), 12, 200, 200)).toBeNull();
    expect(asked).toEqual([
      [7, 32],
      [0, 25],
    ]);
  });
});

describe("alignWindows", () => {
  it.each([
    // The angle starts 12 s into the take: the take from 12 s (less the slack), the angle from its start.
    { joins: 12, take: 300, angle: 300, want: [[7, 32], [0, 25]], whole: false },
    { joins: 100, take: 300, angle: 300, want: [[95, 120], [0, 25]], whole: false },
    // The angle starts 20 s before the take: its stretch from 20 s in, where the take begins.
    { joins: -20, take: 300, angle: 300, want: [[0, 20], [15, 45]], whole: false },
    { joins: 3, take: 20, angle: 20, want: [[0, 23], [0, 25]], whole: true },
  ])("angle joining at $joins s by the clocks", ({ joins, take, angle, want, whole }) => {
    expect(alignWindows(joins, take, angle)).toEqual({ take: want[0], angle: want[1], joins, slack: 5, whole });
  });

  it("takes the whole of both without the clocks", () => {
    expect(windowsFor(null, 300, 300)).toMatchObject({ take: [0, Infinity], angle: [0, Infinity], whole: true });
    expect(windowsFor(12, 300, 300)).toEqual(alignWindows(12, 300, 300));
  });
});
