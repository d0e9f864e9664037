// @vitest-environment jsdom
// The next take's sound made ready before the take goes live: it hears already, keeps the last
// few seconds until the take claims it, and closes when the devices are let go.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeStream } from "../mediaFakes.testkit";

const { READY_HOLD_MS, claimTakeSound, dropTakeSound, readyTakeSound } = await import("./soundTap");

// An engine without worklets: the tap is a script processor the test drives.
class FakeContext {
  static made: FakeContext[] = [];
  state: "running" | "closed" = "running";
  sampleRate = 48_000;
  destination = {};
  processor: { onaudioprocess: ((e: unknown) => void) | null } | null = null;
  constructor() {
    FakeContext.made.push(this);
  }
  resume = () => Promise.resolve();
  close = () => {
    this.state = "closed";
    return Promise.resolve();
  };
  node = () => ({ connect: () => {}, disconnect: () => {} });
  createMediaStreamSource = () => this.node();
  createGain = () => ({ ...this.node(), gain: { value: 1 } });
  createScriptProcessor = () => {
    this.processor = { ...this.node(), onaudioprocess: null };
    return this.processor;
  };
  /** The audio thread hands over a block heard from `atS` s on the audio clock, at page time `nowMs`. */
  hear(atS: number, nowMs: number) {
    vi.spyOn(performance, "now").mockReturnValue(nowMs);
    const samples = new Float32Array(4096).fill(atS);
    this.processor!.onaudioprocess!({ inputBuffer: { getChannelData: () => samples }, playbackTime: atS });
  }
}

const track = (id: string) => ({ id, kind: "audio" }) as unknown as MediaStreamTrack;
const tick = () => new Promise((ok) => setTimeout(ok, 0));

beforeEach(() => {
  FakeContext.made = [];
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("MediaStream", FakeStream);
});

afterEach(() => {
  dropTakeSound();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the next take's sound", () => {
  it("hears before the take claims it, keeps only the last seconds, and hands them over in order, then the rest as it comes", async () => {
    const mic = [track("mic")];
    readyTakeSound(mic);
    // Arming again, or the countdown, with the same microphone makes nothing new.
    readyTakeSound(mic);
    expect(FakeContext.made).toHaveLength(1);
    await tick();
    const ctx = FakeContext.made[0];
    for (let s = 0; s < 10; s++) ctx.hear(s, 1000 * s + 50);

    const claimed = claimTakeSound(mic)!;
    expect(claimed.ctx).toBe(ctx);
    // Claimed once only: a later take opens its own.
    expect(claimTakeSound(mic)).toBeNull();
    const got: { frame: number; seenMs: number }[] = [];
    claimed.hear((frame, _samples, seenMs) => got.push({ frame, seenMs }));
    const kept = got.map((b) => b.seenMs);
    expect(Math.min(...kept)).toBeGreaterThanOrEqual(9050 - READY_HOLD_MS);
    expect(kept).toEqual([5050, 6050, 7050, 8050, 9050]);
    expect(got[0].frame).toBe(5 * 48_000);
    ctx.hear(10, 10_050);
    expect(got.at(-1)).toEqual({ frame: 10 * 48_000, seenMs: 10_050 });
    expect(ctx.state).toBe("running");
  });

  it("is not handed to a take of another microphone, and one made for a new microphone closes the old", async () => {
    readyTakeSound([track("a")]);
    expect(claimTakeSound([track("b")])).toBeNull();
    readyTakeSound([track("b")]);
    expect(FakeContext.made.map((c) => c.state)).toEqual(["closed", "running"]);
  });

  it.each([
    { how: "let go", leave: () => dropTakeSound() },
    { how: "left with a page load", leave: () => window.dispatchEvent(new Event("pagehide")) },
  ])("closes when the devices are $how, unclaimed", ({ leave }) => {
    const mic = [track("mic")];
    readyTakeSound(mic);
    leave();
    expect(FakeContext.made[0].state).toBe("closed");
    expect(claimTakeSound(mic)).toBeNull();
  });
});
