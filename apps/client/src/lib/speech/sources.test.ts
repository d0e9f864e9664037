import { afterEach, describe, expect, test, vi } from "vitest";
import { tokenizeScript } from "../script";
import { EngineError, MicDeniedError } from "./errors";
import { SimulatedSpeaker, WebSpeechSource, hasWebSpeech, type SpeakerClock } from "./sources";

// ---------------------------------------------------------------- browser recogniser

class FakeRecognition {
  static made: FakeRecognition[] = [];
  lang = "";
  continuous = false;
  interimResults = false;
  onresult: ((e: any) => void) | null = null;
  onerror: ((e: { error: string }) => void) | null = null;
  onend: (() => void) | null = null;
  starts = 0;
  aborted = false;
  constructor() {
    FakeRecognition.made.push(this);
  }
  start() {
    this.starts++;
  }
  abort() {
    this.aborted = true;
  }
  results(resultIndex: number, list: [string, boolean][]) {
    const results = list.map(([t, isFinal]) => Object.assign([{ transcript: t }], { isFinal }));
    this.onresult?.({ resultIndex, results });
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeRecognition.made = [];
});

function webSpeech() {
  vi.stubGlobal("window", { webkitSpeechRecognition: FakeRecognition });
  const words: string[][] = [];
  const errors: Error[] = [];
  const source = new WebSpeechSource("en-GB", (w) => words.push(w), (e) => errors.push(e));
  source.start();
  return { source, words, errors, rec: FakeRecognition.made[0] };
}

describe("WebSpeechSource", () => {
  test("is found under its prefixed name; without one, start fails", () => {
    expect(hasWebSpeech()).toBe(false);
    const s = new WebSpeechSource("en", () => {}, () => {});
    expect(() => s.start()).toThrow("Speech recognition is not available in this browser.");
    vi.stubGlobal("window", { webkitSpeechRecognition: FakeRecognition });
    expect(hasWebSpeech()).toBe(true);
  });

  test("interim results hold back their last word; a final one gives the rest", () => {
    const { words, rec } = webSpeech();
    expect([rec.lang, rec.continuous, rec.interimResults]).toEqual(["en-GB", true, true]);
    rec.results(0, [["the", false]]);
    rec.results(0, [["the quick", false]]);
    rec.results(0, [["the quick brown", false]]);
    rec.results(0, [["the quick brown fox", true]]);
    expect(words).toEqual([["the"], ["quick"], ["brown", "fox"]]);
  });

  test("a final result shorter than what was delivered delivers nothing more", () => {
    const { words, rec } = webSpeech();
    rec.results(0, [["one two three", false]]);
    rec.results(0, [["one", true]]);
    rec.results(1, [["one", true], [" four  five ", true]]);
    expect(words).toEqual([["one", "two"], ["four", "five"]]);
  });

  test("errors: refusal stops and reports MicDeniedError, no-speech is quiet, others are EngineError", () => {
    const { errors, rec } = webSpeech();
    rec.onerror?.({ error: "no-speech" });
    rec.onerror?.({ error: "aborted" });
    rec.onerror?.({ error: "network" });
    rec.onerror?.({ error: "not-allowed" });
    expect(errors.map((e) => [e.constructor, e.message])).toEqual([
      [EngineError, "network"],
      [MicDeniedError, "not-allowed"],
    ]);
    // No longer active: an end is not followed by a restart.
    rec.onend?.();
    expect(rec.starts).toBe(1);
  });

  test("an end while active restarts it with fresh numbering; stop aborts", () => {
    const { source, words, rec } = webSpeech();
    rec.results(0, [["hello world", true]]);
    rec.onend?.();
    expect(rec.starts).toBe(2);
    rec.results(0, [["again", true]]);
    expect(words).toEqual([["hello", "world"], ["again"]]);
    source.stop();
    expect(rec.aborted).toBe(true);
    rec.onend?.();
    expect(rec.starts).toBe(2);
  });
});

// ---------------------------------------------------------------- simulated speaker

function fakeClock() {
  let pending: { cb: () => void; ms: number } | null = null;
  const clock: SpeakerClock = {
    setTimeout: (cb, ms) => (pending = { cb, ms }),
    clearTimeout: () => (pending = null),
  };
  return {
    clock,
    /** Runs the pending step; returns the delay it was scheduled with. */
    tick(): number | null {
      const p = pending;
      if (!p) return null;
      pending = null;
      p.cb();
      return p.ms;
    },
    pendingMs: () => pending?.ms ?? null,
  };
}

function speaker(body: string, randoms: number[] | (() => number), position = 0) {
  const { tokens } = tokenizeScript(body);
  const said: string[] = [];
  const c = fakeClock();
  const random = typeof randoms === "function" ? randoms : () => randoms.shift() ?? 0.5;
  const s = new SimulatedSpeaker(tokens, position, (w) => said.push(...w), random, c.clock);
  return { s, said, ...c };
}

describe("SimulatedSpeaker", () => {
  test("timing: words, clause and sentence ends, paragraphs and directions", () => {
    const { s, said, tick, pendingMs } = speaker("Hello, big world. Next [cut to slide] line\n\nNew para.", () => 0.5);
    s.start();
    expect(pendingMs()).toBe(600);
    const delays: number[] = [];
    for (let i = 0; i < 8; i++) {
      tick();
      delays.push(pendingMs() ?? -1);
    }
    expect(said).toEqual(["Hello,", "big", "world.", "Next", "line", "New", "para."]);
    // 260 + 0.5 × 120 = 320 for a plain word.
    expect(delays).toEqual([450, 320, 750, 320 + 900, 1400, 320, 750, -1]);
  });

  test("um on a low draw without moving on; one false start past token 25", () => {
    const body = Array.from({ length: 40 }, (_, i) => `w${i}`).join(" ");
    const { s, said, tick, pendingMs } = speaker(body, [0.01, 0.5, 0.5, 0.5], 30);
    s.start();
    tick();
    expect(said).toEqual(["um"]);
    expect(pendingMs()).toBe(380);
    tick();
    expect(said).toEqual(["um", "w30"]);
    const r = speaker(body, () => 0.04, 30);
    r.s.start();
    r.tick();
    expect(r.said).toEqual(["sorry"]);
    expect(r.pendingMs()).toBe(700);
    r.tick();
    r.tick();
    // Back 4 tokens, and never a second restart.
    expect(r.said).toEqual(["sorry", "w26", "w27"]);
  });

  test("a script of 20 tokens never restarts", () => {
    const body = Array.from({ length: 20 }, (_, i) => `w${i}`).join(" ");
    const { s, said, tick } = speaker(body, () => 0.04);
    s.start();
    while (tick() !== null);
    expect(said).toEqual(Array.from({ length: 20 }, (_, i) => `w${i}`));
  });

  test("setPosition moves the reading place; dropout falls silent for the given time", () => {
    const { s, said, tick, pendingMs } = speaker("a b c d e", () => 0.5);
    s.start();
    tick();
    s.setPosition(3);
    s.dropout(8000);
    expect(pendingMs()).toBe(8000);
    tick();
    expect(said).toEqual(["a", "d"]);
    s.stop();
    expect(pendingMs()).toBe(null);
  });
});
