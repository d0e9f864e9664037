// The prompter steered from outside its own buttons: remote commands from the
// paired desk, keys of a keyboard or page-turner, the camera crew's hub phase;
// and its state reported back to the desk.

import { useEffect } from "react";
import { readSeconds } from "../lib/script";
import type { PrompterPhase, PrompterState, RemoteCommand } from "../link/messages";
import { keyAction, readTabletSettings, type TabletSettings } from "../tablet/store";
import { sendPrompterState, setPrompterCommandHandler } from "../tablet/link";
import { PROMPTER_ACTIONS, goLivePath } from "./actions";
import type { PrompterRun } from "./run";

export { goLivePath };

export const TOP_HOLD_MS = 600;
export const STATE_REPORT_MS = 1000;

/** Carries out one remote command on the run of the script on screen. */
export function runRemoteCommand(run: PrompterRun, cmd: RemoteCommand, scriptId: string, navigate: (path: string) => void): void {
  PROMPTER_ACTIONS[cmd.action]?.(run, cmd, { scriptId, navigate });
}

/** What the run does when the crew's hub announces its phase. */
export function followCrewPhase(run: PrompterRun, phase: PrompterPhase): void {
  const current = run.state.phase;
  if (phase === "countdown" || phase === "live") {
    if (current === "idle" || current === "ended") run.start();
    else if (current === "paused") run.resume();
  } else if (phase === "paused") {
    if (current === "live") run.pause();
  } else if (current === "countdown") {
    run.toggleRun();
  } else if (current === "live" || current === "paused") {
    run.end();
  }
}

function isTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || el.isContentEditable === true;
}

export interface KeyHandler {
  keyDown(e: KeyboardEvent): void;
  keyUp(e: KeyboardEvent): void;
  dispose(): void;
}

/** Keys by the reader's map, read afresh at every key. */
export function createKeyHandler(run: PrompterRun, settings: () => TabletSettings = readTabletSettings): KeyHandler {
  let topTimer: ReturnType<typeof setTimeout> | null = null;
  const cancelTop = () => {
    if (topTimer) clearTimeout(topTimer);
    topTimer = null;
  };
  return {
    keyDown(e) {
      if (isTextField(e.target) || e.metaKey || e.ctrlKey) return;
      const action = keyAction(settings().buttonMap, e.key);
      if (!action) return;
      e.preventDefault();
      if (e.repeat) return;
      if (action === "top") {
        // Back to the top only when the key is held.
        cancelTop();
        topTimer = setTimeout(() => {
          topTimer = null;
          PROMPTER_ACTIONS.top(run);
        }, TOP_HOLD_MS);
      } else {
        PROMPTER_ACTIONS[action](run);
      }
    },
    keyUp(e) {
      if (topTimer && keyAction(settings().buttonMap, e.key) === "top") cancelTop();
    },
    dispose: cancelTop,
  };
}

export function usePrompterKeys(run: PrompterRun): void {
  useEffect(() => {
    const keys = createKeyHandler(run);
    const down = (e: KeyboardEvent) => keys.keyDown(e);
    const up = (e: KeyboardEvent) => keys.keyUp(e);
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      keys.dispose();
    };
  }, [run]);
}

/** Registers where the desk's commands go while the screen is open. */
export function usePrompterCommands(run: PrompterRun, navigate: (path: string) => void): void {
  useEffect(() => {
    setPrompterCommandHandler((cmd) => runRemoteCommand(run, cmd, run.scriptInfo.id, navigate));
    return () => setPrompterCommandHandler(null);
  }, [run, navigate]);
}

const WATCHED: readonly (keyof PrompterState)[] = [
  "cursor",
  "mode",
  "wpm",
  "fontSize",
  "phase",
  "mirror",
  "flip",
  "body",
  "title",
  "voiceAvailable",
];

function differs(a: PrompterState | null, b: PrompterState): boolean {
  if (!a) return true;
  return WATCHED.some((k) => a[k] !== b[k]);
}

/** The run as the reader reports it to its desk. */
export function prompterReport(run: PrompterRun, now = Date.now()): PrompterState {
  const s = run.state;
  const script = run.scriptInfo;
  return {
    scriptId: script.id,
    title: script.title,
    body: script.body,
    mirror: s.mirror,
    flip: s.flip,
    cursor: s.cursor,
    totalTokens: run.tokens.length,
    paragraph: run.paragraph,
    paragraphs: run.paragraphs.length,
    mode: s.mode,
    wpm: s.wpm,
    fontSize: s.size,
    phase: s.phase,
    elapsedMs: Math.round(run.elapsedMs(now)),
    readSeconds: readSeconds(run.wordCount, s.wpm),
    voiceAvailable: run.voiceAvailable,
  };
}

/** Sends the state on every change and every second; null when stopped. Returns the stop. */
export function startStateReports(run: PrompterRun, send: (state: PrompterState | null) => void = sendPrompterState): () => void {
  let last: PrompterState | null = null;
  const push = (force: boolean) => {
    const state = prompterReport(run);
    if (force || differs(last, state)) {
      last = state;
      send(state);
    }
  };
  push(true);
  const unsubscribe = run.subscribe(() => push(false));
  const timer = setInterval(() => push(true), STATE_REPORT_MS);
  return () => {
    unsubscribe();
    clearInterval(timer);
    send(null);
  };
}

export function usePrompterReports(run: PrompterRun): void {
  useEffect(() => startStateReports(run), [run]);
}
