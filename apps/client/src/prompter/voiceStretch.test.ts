// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { tokenizeScript } from "../lib/script";
import type { SpeechEngine, WordSource, WordSourceHooks } from "../lib/speech/wordSource";
import type { VoiceHealth } from "./pace";
import { HEALTH_TICK_MS, VoiceStretch, type VoiceStretchEvents } from "./voiceStretch";

// Forty paragraphs of ten distinct words.
const BODY = Array.from({ length: 40 }, (_, p) =>
  Array.from({ length: 10 }, (_, w) => "w" + String.fromCharCode(97 + (p % 26)) + String.fromCharCode(97 + w) + "x").join(" "),
).join("\n\n");
const { tokens } = tokenizeScript(BODY);
const before = Int32Array.from({ length: tokens.length + 1 }, (_, k) => k);

interface Fake extends WordSource {
  hooks: WordSourceHooks;
  stopped: number;
  positions: number[];
}

let made: { source: Fake; meter: Fake | null }[];
let startWith: () => void | Promise<void>;
let told: string[];
let health: [VoiceHealth, number | null][];
let cursor: number;

function fake(hooks: WordSourceHooks, start: () => void | Promise<void>): Fake {
  return {
    hooks,
    stopped: 0,
    positions: [],
    start,
    stop() {
      this.stopped++;
    },
    setPosition(k) {
      this.positions.push(k);
    },
  };
}

const events: VoiceStretchEvents = {
  heard: () => told.push("heard"),
  cursor: (c) => {
    told.push("cursor " + c);
    cursor = c;
  },
  micDenied: () => told.push("mic-denied"),
  failed: (m) => told.push("failed " + m),
  health: (state, wpm) => health.push([state, wpm]),
};

function stretch(engine: SpeechEngine = "webspeech", withMeter = false) {
  const v = new VoiceStretch(
    {
      engine,
      tokens,
      wordsBefore: before,
      cursor: 0,
      language: "en-GB",
      defaultWpm: 150,
      createSource: (_engine, hooks) => {
        const pair = { source: fake(hooks, startWith), meter: withMeter ? fake(hooks, () => {}) : null };
        made.push(pair);
        return pair;
      },
    },
    events,
  );
  return { v, src: made[made.length - 1].source };
}

const say = (src: Fake) => src.hooks.onWords([tokens[cursor].text]);

beforeEach(() => {
  vi.useFakeTimers();
  made = [];
  told = [];
  health = [];
  cursor = 0;
  startWith = () => {};
});
afterEach(() => vi.useRealTimers());

describe("voice stretch", () => {
  test("heard words go through the follower to the cursor, the hearing told first", () => {
    const { src } = stretch();
    src.hooks.onWords([tokens[0].text, tokens[1].text]);
    expect(told).toEqual(["heard", "cursor 2"]);
  });

  test("a lost voice hands over the measured pace, and its return resets the meter", () => {
    const { src } = stretch();
    for (let i = 0; i < 24; i++) {
      vi.advanceTimersByTime(500);
      say(src);
    } // 120 wpm
    window.dispatchEvent(new CustomEvent("norvela:dev", { detail: { type: "voice-dropout", ms: 8000 } }));
    vi.advanceTimersByTime(HEALTH_TICK_MS);
    expect(health.map(([s, w]) => [s.health, s.reason, w])).toEqual([["assist", "engine", 120]]);
    say(src);
    vi.advanceTimersByTime(HEALTH_TICK_MS);
    expect(health.map(([s, w]) => [s.health, w])).toEqual([
      ["assist", 120],
      ["ok", null],
    ]);
    // Nothing measured since the return: the next loss assists at the default pace.
    window.dispatchEvent(new CustomEvent("norvela:dev", { detail: { type: "voice-dropout", ms: 8000 } }));
    vi.advanceTimersByTime(HEALTH_TICK_MS);
    expect(health[2][1]).toBe(150);
  });

  test.each([
    ["a rejected start", () => Promise.reject(new Error("model missing")), ["failed model missing"]],
    ["a thrown start", () => {
      throw new Error("boom");
    }, ["failed boom"]],
    ["a start without a message", () => Promise.reject({}), ["failed null"]],
    ["a refused microphone", () => {
      const e = new Error("no");
      e.name = "MicDeniedError";
      throw e;
    }, ["mic-denied"]],
  ] as [string, () => void | Promise<void>, string[]][])("%s is told once", async (_name, start, want) => {
    startWith = start;
    stretch();
    await vi.advanceTimersByTimeAsync(0);
    expect(told).toEqual(want);
  });

  test("a hand move reaches the follower and the source", () => {
    const { v, src } = stretch("simulated");
    v.setCursor(30);
    expect(src.positions).toEqual([30]);
    src.hooks.onWords([tokens[30].text]);
    expect(told).toEqual(["heard", "cursor 31"]);
  });

  test("after stop nothing is told and source and meter are stopped", () => {
    const { v, src } = stretch("webspeech", true);
    v.stop();
    src.hooks.onWords([tokens[0].text]);
    src.hooks.onError(Object.assign(new Error("x"), { name: "MicDeniedError" }));
    window.dispatchEvent(new CustomEvent("norvela:dev", { detail: { type: "voice-dropout", ms: 8000 } }));
    vi.advanceTimersByTime(10_000);
    expect([told, health]).toEqual([[], []]);
    expect([src.stopped, made[0].meter!.stopped]).toEqual([1, 1]);
  });
});
