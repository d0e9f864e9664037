// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { readStored, writeStored } from "../lib/stored";
import { DEFAULT_TABLET_SETTINGS, RESUME_KEY, TABLET_KEYS, type TabletSettings } from "../tablet/store";
import {
  PrompterRun,
  type MicAnswer,
  type ResumeRecord,
  type RunOptions,
  type RunServices,
  type WordSource,
  type WordSourceHooks,
} from "./run";

const BODY = [
  "One two three four five six seven eight nine ten.",
  "Eleven [pause] twelve thirteen fourteen fifteen.",
  "Sixteen seventeen eighteen nineteen twenty.",
].join("\n\n");
const SCRIPT = { id: "s1", title: "Numbers", body: BODY };

// A long script whose words the fake source reads out in order.
const LONG = Array.from({ length: 40 }, (_, p) =>
  Array.from({ length: 10 }, (_, w) => "w" + String.fromCharCode(97 + (p % 26)) + String.fromCharCode(97 + w) + "x").join(" "),
).join("\n\n");

interface FakeSource extends WordSource {
  hooks: WordSourceHooks;
  engine: string;
  started: number;
  stopped: number;
  dropped: number[];
  positions: number[];
}

let sources: FakeSource[];
let usage: number[];
let micAnswer: MicAnswer;

function services(extra: Partial<RunServices> = {}): Partial<RunServices> {
  return {
    createSource: (engine, hooks) => {
      const src: FakeSource = {
        hooks,
        engine,
        started: 0,
        stopped: 0,
        dropped: [],
        positions: [],
        start() {
          this.started++;
        },
        stop() {
          this.stopped++;
        },
        setPosition(k) {
          this.positions.push(k);
        },
        dropout(ms) {
          this.dropped.push(ms);
        },
      };
      sources.push(src);
      return { source: src, meter: null };
    },
    hasWebSpeech: () => true,
    askMicrophone: async () => micAnswer,
    touchAudio: () => {},
    warmUp: () => {},
    keepAwake: async () => () => {},
    reportTakeUsage: (s) => usage.push(s),
    ...extra,
  };
}

type MakeOptions = Omit<Partial<RunOptions>, "settings"> & { settings?: Partial<TabletSettings> };

function makeRun(opts: MakeOptions = {}, script = SCRIPT) {
  const run = new PrompterRun(script, {
    phone: false,
    ...opts,
    settings: { ...DEFAULT_TABLET_SETTINGS, mode: "auto", ...opts.settings },
    services: services(opts.services),
  });
  run.activate();
  return run;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
  localStorage.clear();
  writeStored(RESUME_KEY, null);
  writeStored(TABLET_KEYS.mic, "unknown");
  writeStored(TABLET_KEYS.settings, null);
  sources = [];
  usage = [];
  micAnswer = "granted";
});

afterEach(() => {
  vi.useRealTimers();
});

describe("phases", () => {
  test("idle → countdown → live → paused → live → ended → idle, with live time folded", () => {
    const run = makeRun();
    expect(run.state.phase).toBe("idle");
    run.start();
    expect(run.state.phase).toBe("countdown");
    vi.advanceTimersByTime(2999);
    expect(run.state.phase).toBe("countdown");
    vi.advanceTimersByTime(1);
    expect(run.state.phase).toBe("live");
    expect(run.state.controls).toBe(false);
    vi.advanceTimersByTime(5000);
    run.toggleRun();
    expect(run.state.phase).toBe("paused");
    expect(run.state.controls).toBe(true);
    expect(run.elapsedMs()).toBe(5000);
    vi.advanceTimersByTime(60_000); // paused time does not count
    run.toggleRun();
    expect(run.state.phase).toBe("live");
    vi.advanceTimersByTime(7000);
    const cursorAtEnd = run.state.cursor;
    expect(cursorAtEnd).toBeGreaterThan(0);
    run.end();
    expect(run.state.phase).toBe("ended");
    expect(usage).toEqual([12]);
    vi.advanceTimersByTime(999);
    expect(run.state.phase).toBe("ended");
    vi.advanceTimersByTime(1);
    expect(run.state).toMatchObject({ phase: "idle", cursor: 0, accumulatedMs: 0 });
  });

  test("toggle in the countdown goes back to idle; a tap in the countdown goes live at once", () => {
    const run = makeRun();
    run.start();
    run.toggleRun();
    expect(run.state.phase).toBe("idle");
    vi.advanceTimersByTime(5000);
    expect(run.state.phase).toBe("idle");
    run.start();
    vi.advanceTimersByTime(1000);
    run.tapText();
    expect(run.state.phase).toBe("live");
    run.tapText();
    expect(run.state.controls).toBe(true);
    vi.advanceTimersByTime(1500);
    expect(run.state.controls).toBe(false);
  });

  test("a second End within the same second reports the take once", () => {
    const run = makeRun();
    run.start();
    vi.advanceTimersByTime(3000 + 20_000);
    run.end();
    vi.advanceTimersByTime(400);
    run.end();
    expect(usage).toEqual([20]);
    vi.advanceTimersByTime(1000);
    expect(run.state.phase).toBe("idle");
  });

  test("a start in the second after an end does the end's return to idle first, and is not cut by it", () => {
    const run = makeRun();
    run.moveCursor(7);
    run.start();
    vi.advanceTimersByTime(3000 + 15_000);
    run.end();
    vi.advanceTimersByTime(300);
    run.start();
    expect(run.state).toMatchObject({ phase: "countdown", cursor: 0, accumulatedMs: 0 });
    vi.advanceTimersByTime(1000);
    expect(run.state.phase).toBe("countdown");
    vi.advanceTimersByTime(2000);
    expect(run.state.phase).toBe("live");
    expect(usage).toEqual([15]);
  });

  test("closing the screen mid-take keeps the latest place", () => {
    const run = makeRun();
    run.start();
    vi.advanceTimersByTime(3000 + 1500);
    run.moveCursor(12);
    run.deactivate();
    expect(readStored<ResumeRecord | null>(RESUME_KEY, null)).toMatchObject({ cursor: 12, elapsedMs: 1500 });
    vi.advanceTimersByTime(10_000);
    expect(run.state.cursor).toBe(12); // no timer runs on a closed screen
  });

  test("starting at the end restarts from the top; starting mid-script keeps the place", () => {
    const run = makeRun();
    const n = run.tokens.length;
    run.moveCursor(n);
    run.start();
    expect(run.state.cursor).toBe(0);
    run.toggleRun();
    run.moveCursor(7);
    run.start();
    expect(run.state.cursor).toBe(7);
  });

  test("start over from a paused take", () => {
    const run = makeRun();
    run.start();
    vi.advanceTimersByTime(5000);
    run.pause();
    run.startOver();
    expect(run.state).toMatchObject({ phase: "idle", cursor: 0, accumulatedMs: 0, notice: null });
    expect(readStored(RESUME_KEY, null)).toBeNull();
  });
});

describe("auto mode", () => {
  test("at 150 wpm the cursor steps every 400 ms and passes a direction in the same beat", () => {
    const run = makeRun();
    run.moveCursor(9); // "ten." — next is "Eleven", then "[pause]"
    run.start();
    vi.advanceTimersByTime(3000);
    expect(run.state.cursor).toBe(9);
    vi.advanceTimersByTime(399);
    expect(run.state.cursor).toBe(9);
    vi.advanceTimersByTime(1);
    expect(run.state.cursor).toBe(10); // on "Eleven"
    vi.advanceTimersByTime(400);
    expect(run.tokens[11].isDir).toBe(true);
    expect(run.state.cursor).toBe(12); // the direction took no beat of its own
  });

  test("a change of pace restarts the beat; the end does not end the take", () => {
    const run = makeRun();
    run.start();
    vi.advanceTimersByTime(3000 + 300);
    run.setPace(60); // 1 s a word
    vi.advanceTimersByTime(999);
    expect(run.state.cursor).toBe(0);
    vi.advanceTimersByTime(1);
    expect(run.state.cursor).toBe(1);
    vi.advanceTimersByTime(60_000);
    expect(run.state.cursor).toBe(run.tokens.length);
    expect(run.state.phase).toBe("live");
  });

  test("buttons keep the pace within 80 and 260 and the size within 24 and 96; the remote's values are taken as given", () => {
    const run = makeRun();
    run.setPace(255);
    run.faster();
    run.faster();
    expect(run.state.wpm).toBe(260);
    run.setPace(85);
    run.slower();
    expect(run.state.wpm).toBe(80);
    run.setPace(300);
    expect(run.state.wpm).toBe(300);
    run.setSize(95);
    run.larger();
    expect(run.state.size).toBe(96);
    run.setSize(25);
    run.smaller();
    expect(run.state.size).toBe(24);
  });
});

describe("resume record", () => {
  const record = (over: Partial<ResumeRecord> = {}): ResumeRecord => ({
    scriptId: "s1",
    title: "Numbers",
    cursor: 13,
    elapsedMs: 42_000,
    savedAt: Date.now() - 60_000,
    ...over,
  });

  test("a valid record for this script opens paused at its place with its time", () => {
    writeStored(RESUME_KEY, record());
    const run = makeRun();
    expect(run.state).toMatchObject({ phase: "paused", cursor: 13, accumulatedMs: 42_000, notice: "recovered" });
    // Carrying on answers the note: it is gone while reading and after the take.
    run.resume();
    expect(run.state).toMatchObject({ phase: "live", notice: null });
    run.pause();
    run.end();
    vi.advanceTimersByTime(2000);
    expect(run.state).toMatchObject({ phase: "idle", notice: null });
  });

  test.each([
    ["another script", { scriptId: "other" }, 60_000, false],
    ["12 hours old", {}, 43_200_000, false],
    ["just under 12 hours", {}, 43_199_999, true],
  ])("a record for %s", (_n, over, age, applies) => {
    writeStored(RESUME_KEY, record({ ...over, savedAt: Date.now() - age }));
    const run = makeRun();
    expect(run.state.phase).toBe(applies ? "paused" : "idle");
  });

  test("an address with golive=1 ignores it", () => {
    writeStored(RESUME_KEY, record());
    const run = makeRun({ golive: true });
    expect(run.state).toMatchObject({ phase: "idle", cursor: 0, notice: null });
  });

  test("a running take writes its place at once and every second; the end clears it", () => {
    const run = makeRun();
    run.moveCursor(4);
    run.start();
    expect(readStored<ResumeRecord | null>(RESUME_KEY, null)).toMatchObject({ scriptId: "s1", cursor: 4, elapsedMs: 0 });
    vi.advanceTimersByTime(3000 + 2000);
    const saved = readStored<ResumeRecord | null>(RESUME_KEY, null)!;
    expect(saved.elapsedMs).toBe(2000);
    expect(saved.cursor).toBe(run.state.cursor);
    expect(saved.savedAt).toBe(Date.now());
    run.end();
    expect(readStored(RESUME_KEY, null)).toBeNull();
    vi.advanceTimersByTime(5000);
    expect(readStored(RESUME_KEY, null)).toBeNull();
  });
});

describe("word sources", () => {
  test.each([
    [{ webSpeech: true, simulatedVoice: true }, "installed", true, "webspeech"],
    [{ webSpeech: true, simulatedVoice: true }, "installed", false, "simulated"],
    [{ webSpeech: false, simulatedVoice: true }, "installed", true, "simulated"],
    [{ webSpeech: false, simulatedVoice: false }, "installed", true, "sherpa"],
    [{ webSpeech: true, simulatedVoice: false }, "missing", false, null],
    [{ webSpeech: false, simulatedVoice: false }, "downloading", true, null],
  ] as const)("flags %o, pack %s, recogniser %s → %s", (flags, packStatus, web, engine) => {
    const run = makeRun({ env: { flags, packStatus }, services: { hasWebSpeech: () => web } });
    expect(run.state.engine).toBe(engine);
  });

  test("the engine follows its inputs while the screen is open", () => {
    const run = makeRun({ env: { packStatus: "downloading" } });
    expect(run.state.engine).toBeNull();
    run.setEnvironment({ packStatus: "installed" });
    expect(run.state.engine).toBe("sherpa");
  });

  test("voice mode with no engine starts in auto with the no-engine notice", () => {
    const run = makeRun({ settings: { mode: "voice" } });
    run.start();
    expect(run.state).toMatchObject({ mode: "auto", notice: "no-engine", phase: "countdown" });
  });

  describe("a build without the speech model", () => {
    const noModel = (flags = { webSpeech: false, simulatedVoice: false }, mic = "unknown") => {
      writeStored(TABLET_KEYS.mic, mic);
      return makeRun({ settings: { mode: "voice" }, env: { packInBuild: false, packStatus: "missing", flags } });
    };

    test("opens in Auto, with no notice, even when voice was the stored mode or the microphone was refused", () => {
      for (const mic of ["unknown", "denied"]) {
        const run = noModel(undefined, mic);
        expect(run.voiceAvailable).toBe(false);
        expect(run.state).toMatchObject({ mode: "auto", notice: null, phase: "idle" });
        run.deactivate();
      }
    });

    test("Voice keeps Auto and says why; Start reads in Auto", async () => {
      const run = noModel();
      await run.chooseVoice();
      expect(run.state).toMatchObject({ mode: "auto", notice: "no-engine", dialog: null });
      run.clearNotice();
      run.start();
      expect(run.state).toMatchObject({ mode: "auto", notice: null, phase: "countdown" });
    });

    test("a developer engine still offers Voice; turning it off before a take goes back to Auto", () => {
      const run = noModel({ webSpeech: false, simulatedVoice: true });
      expect(run.state.mode).toBe("voice");
      run.setEnvironment({ flags: { webSpeech: false, simulatedVoice: false } });
      expect(run.state.mode).toBe("auto");
    });
  });

  test("an unknown microphone opens the dialog; a refusal leaves the take idle in auto", async () => {
    const run = makeRun({ settings: { mode: "voice" }, env: { packStatus: "installed" } });
    run.start();
    expect(run.state).toMatchObject({ dialog: "mic", phase: "idle" });
    micAnswer = "denied";
    await run.allowMicrophone();
    expect(run.state).toMatchObject({ dialog: null, phase: "idle", mode: "auto", notice: "mic-denied" });
    expect(readStored(TABLET_KEYS.mic, "unknown")).toBe("denied");
  });

  test("a missing microphone is not stored as refused", async () => {
    const run = makeRun({ settings: { mode: "voice" }, env: { packStatus: "installed" } });
    run.start();
    micAnswer = "missing";
    await run.allowMicrophone();
    expect(readStored(TABLET_KEYS.mic, "unknown")).toBe("unknown");
    expect(run.state).toMatchObject({ phase: "idle", mode: "auto", notice: "engine-failed" });
  });

  test("granting the microphone starts the countdown and the engine when live", async () => {
    const run = makeRun({ settings: { mode: "voice" }, env: { packStatus: "installed" } });
    run.start();
    await run.allowMicrophone();
    expect(run.state.phase).toBe("countdown");
    vi.advanceTimersByTime(3000);
    expect(sources.map((s) => s.engine)).toEqual(["sherpa"]);
    expect(sources[0].started).toBe(1);
    run.pause();
    expect(sources[0].stopped).toBe(1);
  });

  test("an engine that fails to start leaves the take in auto with its message", async () => {
    const run = makeRun({
      settings: { mode: "voice" },
      env: { packStatus: "installed" },
      services: {
        createSource: () => ({
          source: { start: () => Promise.reject(new Error("pack gone")), stop: () => {} },
          meter: null,
        }),
      },
    });
    writeStored(TABLET_KEYS.mic, "granted");
    run.start();
    vi.advanceTimersByTime(3000);
    await vi.advanceTimersByTimeAsync(0);
    expect(run.state).toMatchObject({ phase: "live", mode: "auto", notice: "engine-failed", engineFailure: "pack gone" });
  });
});

describe("voice following", () => {
  const LONG_SCRIPT = { id: "long", title: "Long", body: LONG };

  function liveVoice(opts: MakeOptions = {}) {
    const run = makeRun({ settings: { mode: "voice" }, env: { flags: { webSpeech: false, simulatedVoice: true } }, ...opts }, LONG_SCRIPT);
    run.start();
    vi.advanceTimersByTime(3000);
    expect(run.state.phase).toBe("live");
    return { run, src: sources[sources.length - 1] };
  }

  function read(run: PrompterRun, src: FakeSource, words: number, everyMs: number) {
    for (let i = 0; i < words; i++) {
      vi.advanceTimersByTime(everyMs);
      src.hooks.onWords([run.tokens[run.state.cursor].text]);
    }
  }

  test("heard words move the cursor through the follower", () => {
    const { run, src } = liveVoice();
    expect(src.engine).toBe("simulated");
    src.hooks.onWords([run.tokens[0].text, run.tokens[1].text]);
    expect(run.state.cursor).toBe(2);
  });

  test("assist takes the measured pace, and returning voice hands back and forgets it", () => {
    const { run, src } = liveVoice();
    read(run, src, 24, 500); // 120 wpm over 12 s
    const at = run.state.cursor;
    window.dispatchEvent(new CustomEvent("norvela:dev", { detail: { type: "voice-dropout", ms: 8000 } }));
    expect(src.dropped).toEqual([8000]);
    vi.advanceTimersByTime(250);
    expect(run.state.health).toMatchObject({ health: "assist", reason: "engine" });
    expect(run.state.assistWpm).toBe(120);
    vi.advanceTimersByTime(2000); // 4 steps at 500 ms
    expect(run.state.cursor).toBe(at + 4);
    // Words again: back to the voice, the text stands still without them.
    src.hooks.onWords([run.tokens[run.state.cursor].text]);
    vi.advanceTimersByTime(250);
    expect(run.state.health).toMatchObject({ health: "ok" });
    const held = run.state.cursor;
    vi.advanceTimersByTime(3000);
    expect(run.state.cursor).toBe(held);
    // A second dropout measures afresh: nothing measured since, so the default pace.
    window.dispatchEvent(new CustomEvent("norvela:dev", { detail: { type: "voice-dropout", ms: 8000 } }));
    vi.advanceTimersByTime(250);
    expect(run.state.assistWpm).toBe(150);
  });

  test("leaving voice following drops the source and the published health", () => {
    const { run, src } = liveVoice();
    window.dispatchEvent(new CustomEvent("norvela:dev", { detail: { type: "voice-dropout", ms: 100 } }));
    vi.advanceTimersByTime(250);
    expect(run.state.health?.health).toBe("assist");
    run.setMode("auto");
    expect(src.stopped).toBe(1);
    expect(run.state.health).toBeNull();
  });

  test("a hand move reaches the follower and the simulated speaker", () => {
    const { run, src } = liveVoice();
    run.jumpToParagraph(3);
    expect(src.positions).toEqual([30]);
    src.hooks.onWords([run.tokens[30].text]);
    expect(run.state.cursor).toBe(31);
  });

  test.each([
    [true, 0],
    [false, 1],
  ])("waitOnPause %s: silence for 2.5 s moves the text %i beat(s) at the pace", (wait, steps) => {
    const { run } = liveVoice({ env: { flags: { webSpeech: false, simulatedVoice: true }, waitOnPause: wait } });
    vi.advanceTimersByTime(2400); // six beats of 400 ms: the 2.5 s of silence is reached at the seventh
    expect(run.state.cursor).toBe(0);
    vi.advanceTimersByTime(400);
    expect(run.state.cursor).toBe(steps);
  });

  test("a refused microphone during the take goes on in auto", () => {
    const { run, src } = liveVoice();
    const err = new Error("mic");
    err.name = "MicDeniedError";
    src.hooks.onError(err);
    expect(run.state).toMatchObject({ mode: "auto", notice: "mic-denied", phase: "live" });
    expect(readStored(TABLET_KEYS.mic, "unknown")).toBe("denied");
  });
});

describe("paragraph moves", () => {
  test("previous paragraph goes to the start of this one unless within 2 tokens of it", () => {
    const run = makeRun();
    run.moveCursor(14); // paragraph 1 starts at 10
    run.previousParagraph();
    expect(run.state.cursor).toBe(10);
    run.moveCursor(12);
    run.previousParagraph();
    expect(run.state.cursor).toBe(0);
    run.nextParagraph();
    run.nextParagraph();
    run.nextParagraph();
    expect(run.state.cursor).toBe(16);
    run.jumpToParagraph(-5);
    expect(run.state.cursor).toBe(0);
  });
});

describe("asking for the microphone", () => {
  test.each([
    ["granted", [{ kind: "audioinput" }], "granted"],
    ["refused", [{ kind: "audioinput" }], "denied"],
    ["refused", [{ kind: "videoinput" }], "missing"],
    ["refused", null, "denied"],
  ] as const)("probe %s with devices %o → %s", async (probe, devices, want) => {
    const { askMicrophone } = await import("./run");
    const gum = probe === "granted" ? async () => ({ getTracks: () => [] }) : async () => Promise.reject(new Error("no"));
    const enumerate = devices ? async () => devices : async () => Promise.reject(new Error("unsupported"));
    Object.defineProperty(navigator, "mediaDevices", {
      value: { getUserMedia: gum, enumerateDevices: enumerate },
      configurable: true,
    });
    expect(await askMicrophone()).toBe(want);
  });
});

describe("keep-awake", () => {
  test("held during the countdown and live, released when paused", async () => {
    const released: number[] = [];
    let taken = 0;
    const run = makeRun({
      services: {
        keepAwake: async () => {
          const id = ++taken;
          return () => released.push(id);
        },
      },
    });
    run.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(taken).toBe(1);
    run.pause();
    await vi.advanceTimersByTimeAsync(0);
    expect(released).toEqual([1]);
  });
});
