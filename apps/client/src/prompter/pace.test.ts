import { describe, expect, it } from "vitest";
import {
  HealthMonitor,
  LOUD_RMS,
  PACE_MIN_SPAN_MS,
  PACE_WINDOW_MS,
  PaceMeter,
  SILENT_MIC_MS,
  STALL_MS,
  TALK_GAP_MS,
} from "./pace";

function meter(samples: [number, number][], fallback = 140, min?: number, max?: number): PaceMeter {
  const m = new PaceMeter(fallback, min, max);
  for (const [word, t] of samples) m.record(word, t);
  return m;
}

describe("PaceMeter", () => {
  it("has its fixed window and span", () => {
    expect([PACE_WINDOW_MS, PACE_MIN_SPAN_MS]).toEqual([20_000, 4_000]);
  });

  it.each([
    ["no samples", [], 140],
    ["one sample", [[5, 1000]], 140],
    ["span 3,999 ms", [[0, 0], [10, 3999]], 140],
    ["span 4,000 ms, 10 words", [[0, 0], [10, 4000]], 150],
    ["300 wpm clamped", [[0, 0], [50, 10_000]], 220],
    ["50 wpm clamped", [[0, 0], [5, 6000]], 90],
    ["153.75 wpm", [[0, 0], [41, 16_000]], 154],
    ["offset times", [[100, 50_000], [130, 62_000]], 150],
    ["two samples 60 s apart", [[0, 0], [120, 60_000]], 120],
  ] as [string, [number, number][], number][])("%s", (_, samples, wpm) => {
    expect(meter(samples).wpm()).toBe(wpm);
  });

  it("rounds halves upwards and respects given bounds", () => {
    // 3 words in 8 s = 22.5 wpm
    expect(meter([[0, 0], [3, 8000]], 100, 1, 1000).wpm()).toBe(23);
    expect(meter([[0, 0], [10, 4000]], 100, 160, 300).wpm()).toBe(160);
    expect(meter([[0, 0], [10, 4000]], 100, 10, 120).wpm()).toBe(120);
  });

  it("keeps only growing word counts", () => {
    const m = meter([[10, 0], [10, 1000], [9, 2000], [20, 4000]]);
    expect(m.samples).toEqual([
      { word: 10, t: 0 },
      { word: 20, t: 4000 },
    ]);
    expect(m.wpm()).toBe(150);
  });

  it("measures back 20 s from the newest sample, keeping at least two", () => {
    const m = meter([[0, 0], [10, 5000], [20, 20_000]]);
    expect(m.samples).toHaveLength(3); // exactly 20 s is still inside
    m.record(30, 20_001);
    expect(m.samples.map((s) => s.t)).toEqual([5000, 20_000, 20_001]);
    m.record(31, 45_000);
    expect(m.samples.map((s) => s.t)).toEqual([20_001, 45_000]);
    // 1 word in 24,999 ms: 2.4 wpm, clamped
    expect(m.wpm()).toBe(90);
  });

  it("describes the reading before a silence and forgets on reset", () => {
    const m = meter([[0, 0], [10, 2000], [20, 4000]]);
    expect(m.wpm()).toBe(220);
    m.reset();
    expect(m.samples).toEqual([]);
    expect(m.wpm()).toBe(140);
    m.record(0, 100_000);
    m.record(12, 106_000);
    expect(m.wpm()).toBe(120);
  });
});

describe("HealthMonitor", () => {
  it("has its fixed thresholds", () => {
    expect([LOUD_RMS, TALK_GAP_MS, STALL_MS, SILENT_MIC_MS]).toEqual([0.02, 700, 4000, 3000]);
  });

  it("starts ok at the given time and keeps the same object while nothing changes", () => {
    const h = new HealthMonitor(1000);
    const first = h.current;
    expect(first).toEqual({ health: "ok", reason: null, since: 1000 });
    expect(h.tick(5000)).toBe(first);
    h.word(6000);
    expect(h.current).toBe(first);
  });

  it("reports a dead microphone after 3 s of exact zeros only", () => {
    const h = new HealthMonitor(0);
    h.level(0, 1000);
    h.level(0, 2000);
    expect(h.tick(3999).health).toBe("ok");
    expect(h.tick(4000)).toEqual({ health: "assist", reason: "mic", since: 4000 });
    // any sound at all brings it back on the next tick
    h.level(0.0001, 4100);
    expect(h.tick(4250)).toEqual({ health: "ok", reason: null, since: 4250 });

    const quiet = new HealthMonitor(0);
    for (let t = 0; t <= 10_000; t += 100) quiet.level(0.0001, t);
    expect(quiet.tick(10_000).health).toBe("ok");
  });

  it("reports a stall after 4 s of talking with no word for 4 s", () => {
    const h = new HealthMonitor(0);
    h.word(500);
    h.level(0.5, 1000);
    h.level(0.02, 3000);
    expect(h.tick(4999).health).toBe("ok");
    expect(h.tick(5000)).toEqual({ health: "assist", reason: "stall", since: 5000 });
    // the stall holds until a word; a tick of silence does not end it
    h.level(0.001, 9000);
    expect(h.tick(9000).reason).toBe("stall");
    h.word(9100);
    expect(h.current).toEqual({ health: "ok", reason: null, since: 9100 });
  });

  it("needs the last word 4 s back as well as 4 s of talking", () => {
    // the start counts as the last word
    const s = new HealthMonitor(2000);
    s.level(0.1, 0);
    s.level(0.1, 3500);
    expect(s.tick(4000).health).toBe("ok");
    expect(s.tick(6000).reason).toBe("stall");

    const h = new HealthMonitor(0);
    h.level(0.1, 1000);
    h.word(2000); // ends the talking stretch
    h.level(0.1, 2500);
    expect(h.tick(6000).health).toBe("ok"); // talking 3.5 s
    expect(h.tick(6500).reason).toBe("stall");
  });

  it("keeps one talking stretch across short quiet gaps", () => {
    const h = new HealthMonitor(0);
    // loud every 500 ms with quiet levels between
    for (let t = 0; t < 4000; t += 500) {
      h.level(0.1, t);
      h.level(0.001, t + 250);
    }
    expect(h.talkingSince).toBe(0);
    expect(h.tick(4000).reason).toBe("stall");

    const g = new HealthMonitor(0);
    g.level(0.1, 1000);
    g.level(0.001, 1700); // exactly 700 ms: still talking
    expect(g.talkingSince).toBe(1000);
    g.level(0.001, 1701);
    expect(g.talkingSince).toBeNull();
    g.level(0.1, 2000);
    expect(g.talkingSince).toBe(2000);
    expect(g.tick(5999).health).toBe("ok");
    expect(g.tick(6000).reason).toBe("stall");
  });

  it("ranks mic above engine above stall", () => {
    const h = new HealthMonitor(0);
    h.level(0.1, 0);
    h.level(0.1, 4000);
    expect(h.tick(4000).reason).toBe("stall");
    h.engineError();
    const engine = h.tick(4250);
    expect(engine).toEqual({ health: "assist", reason: "engine", since: 4250 });
    expect(h.tick(4500)).toBe(engine);
    h.micLost();
    expect(h.tick(4750)).toEqual({ health: "assist", reason: "mic", since: 4750 });

    const z = new HealthMonitor(0);
    z.engineError();
    expect(z.tick(100).reason).toBe("engine");
    z.level(0, 200);
    expect(z.tick(3199).reason).toBe("engine");
    expect(z.tick(3200).reason).toBe("mic");
    // silence ends: back to the engine failure, not to ok
    z.level(0.001, 3300);
    expect(z.tick(3400).reason).toBe("engine");
  });

  it("reports a lost track at once and for good, except right after a word", () => {
    const h = new HealthMonitor(0);
    h.micLost();
    expect(h.current.health).toBe("ok"); // only a tick decides
    expect(h.tick(10)).toEqual({ health: "assist", reason: "mic", since: 10 });
    h.level(0.3, 20);
    expect(h.tick(30).reason).toBe("mic");
    h.word(40);
    expect(h.current).toEqual({ health: "ok", reason: null, since: 40 });
    expect(h.tick(50)).toEqual({ health: "assist", reason: "mic", since: 50 });
  });

  it("ends an engine failure only with a word", () => {
    const h = new HealthMonitor(0);
    h.engineError();
    expect(h.tick(100).reason).toBe("engine");
    h.level(0.2, 200);
    expect(h.tick(300).reason).toBe("engine");
    h.word(400);
    expect(h.engineDown).toBe(false);
    expect(h.tick(500)).toEqual({ health: "ok", reason: null, since: 400 });
  });
});
