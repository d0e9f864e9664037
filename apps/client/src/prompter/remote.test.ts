// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { writeStored } from "../lib/stored";
import type { PrompterState } from "../link/messages";
import { DEFAULT_TABLET_SETTINGS, RESUME_KEY, TABLET_KEYS } from "../tablet/store";
import { createKeyHandler, followCrewPhase, runRemoteCommand, startStateReports } from "./remote";
import { PrompterRun } from "./run";

const BODY = "One two three four.\n\nFive six seven eight.\n\nNine ten eleven twelve.";

function makeRun() {
  const run = new PrompterRun(
    { id: "s1", title: "Count", body: BODY },
    {
      phone: false,
      settings: { ...DEFAULT_TABLET_SETTINGS, mode: "auto" },
      services: { keepAwake: async () => () => {}, reportTakeUsage: () => {}, warmUp: () => {} },
    },
  );
  run.activate();
  return run;
}

function key(type: "keydown" | "keyup", k: string, init: KeyboardEventInit = {}, target?: EventTarget) {
  const e = new KeyboardEvent(type, { key: k, cancelable: true, ...init });
  if (target) Object.defineProperty(e, "target", { value: target });
  return e;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  writeStored(RESUME_KEY, null);
  writeStored(TABLET_KEYS.settings, null);
});

afterEach(() => vi.useRealTimers());

describe("remote commands", () => {
  test("golive: this script starts when idle, resumes when paused, is left alone when live; another script navigates", () => {
    const run = makeRun();
    const nav: string[] = [];
    const go = (scriptId: string) => runRemoteCommand(run, { action: "golive", scriptId }, "s1", (p) => nav.push(p));
    go("s1");
    expect(run.state.phase).toBe("countdown");
    vi.advanceTimersByTime(3000);
    const at = run.state.countdownStart;
    go("s1");
    expect(run.state.phase).toBe("live");
    expect(run.state.countdownStart).toBe(at);
    run.pause();
    go("s1");
    expect(run.state.phase).toBe("live");
    go("other id");
    expect(nav).toEqual(["/prompter/play/other%20id?golive=1"]);
  });

  test("pace and size from the remote are taken without the buttons' limits; mode voice clears the notice", () => {
    const run = makeRun();
    const cmd = (c: Parameters<typeof runRemoteCommand>[1]) => runRemoteCommand(run, c, "s1", () => {});
    cmd({ action: "wpm", wpm: 300 });
    cmd({ action: "size", fontSize: 120 });
    cmd({ action: "jump", paragraph: 2 });
    expect(run.state).toMatchObject({ wpm: 300, size: 120, cursor: 8 });
    run.start();
    run.clearNotice();
    cmd({ action: "mode", mode: "voice" });
    expect(run.state.mode).toBe("voice");
    cmd({ action: "end" });
    expect(run.state.phase).toBe("ended");
  });

  test("the crew's hub phase", () => {
    const run = makeRun();
    followCrewPhase(run, "paused");
    expect(run.state.phase).toBe("idle");
    followCrewPhase(run, "countdown");
    expect(run.state.phase).toBe("countdown");
    followCrewPhase(run, "paused"); // a counting-down device keeps counting
    expect(run.state.phase).toBe("countdown");
    vi.advanceTimersByTime(3000);
    followCrewPhase(run, "paused");
    expect(run.state.phase).toBe("paused");
    followCrewPhase(run, "idle");
    expect(run.state.phase).toBe("ended");
  });
});

describe("keys", () => {
  test("mapped keys act; auto-repeat, text fields and Ctrl or Meta do nothing", () => {
    const run = makeRun();
    const keys = createKeyHandler(run);
    const e = key("keydown", "ArrowRight");
    keys.keyDown(e);
    expect(e.defaultPrevented).toBe(true);
    expect(run.state.cursor).toBe(4);
    keys.keyDown(key("keydown", "ArrowRight", { repeat: true }));
    expect(run.state.cursor).toBe(4);
    keys.keyDown(key("keydown", "ArrowRight", { ctrlKey: true }));
    keys.keyDown(key("keydown", "ArrowRight", { metaKey: true }));
    keys.keyDown(key("keydown", "ArrowRight", {}, document.createElement("input")));
    keys.keyDown(key("keydown", "ArrowRight", {}, document.createElement("textarea")));
    expect(run.state.cursor).toBe(4);
    keys.keyDown(key("keydown", "ArrowUp"));
    expect(run.state.wpm).toBe(160);
    keys.keyDown(key("keydown", "ArrowDown"));
    keys.keyDown(key("keydown", "ArrowDown"));
    expect(run.state.wpm).toBe(140);
    keys.keyDown(key("keydown", "A")); // upper case maps through its lower-case form
    expect(run.state.phase).toBe("countdown");
    keys.keyDown(key("keydown", " "));
    expect(run.state.phase).toBe("idle");
    const unmapped = key("keydown", "z");
    keys.keyDown(unmapped);
    expect(unmapped.defaultPrevented).toBe(false);
  });

  test("holding the top key 0.5 s does nothing; 0.6 s goes to the top", () => {
    const run = makeRun();
    const keys = createKeyHandler(run);
    run.moveCursor(9);
    keys.keyDown(key("keydown", "b"));
    vi.advanceTimersByTime(500);
    keys.keyUp(key("keyup", "b"));
    vi.advanceTimersByTime(1000);
    expect(run.state.cursor).toBe(9);
    keys.keyDown(key("keydown", "b"));
    vi.advanceTimersByTime(600);
    expect(run.state.cursor).toBe(0);
  });

  test("the map is read afresh at every key", () => {
    const run = makeRun();
    const keys = createKeyHandler(run);
    writeStored(TABLET_KEYS.settings, { buttonMap: { ...DEFAULT_TABLET_SETTINGS.buttonMap, next: ["PageDown"] } });
    keys.keyDown(key("keydown", "ArrowRight"));
    expect(run.state.cursor).toBe(0);
    keys.keyDown(key("keydown", "PageDown"));
    expect(run.state.cursor).toBe(4);
  });
});

describe("state reports", () => {
  test("sent on a change and every second even when nothing changes; null on close", () => {
    const run = makeRun();
    const sent: (PrompterState | null)[] = [];
    const stop = startStateReports(run, (s) => sent.push(s));
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      scriptId: "s1",
      title: "Count",
      body: BODY,
      cursor: 0,
      totalTokens: 12,
      paragraph: 0,
      paragraphs: 3,
      mode: "auto",
      wpm: 150,
      fontSize: 46,
      phase: "idle",
      elapsedMs: 0,
      readSeconds: 5,
    });
    run.moveCursor(5);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toMatchObject({ cursor: 5, paragraph: 1 });
    run.clearNotice(); // not a reported field
    expect(sent).toHaveLength(2);
    vi.advanceTimersByTime(3000);
    expect(sent).toHaveLength(5);
    stop();
    expect(sent[sent.length - 1]).toBeNull();
    vi.advanceTimersByTime(3000);
    expect(sent).toHaveLength(6);
  });
});
