// The prompter steered from outside its own buttons: remote commands from the
// paired desk, keys of a keyboard or page-turner, the camera crew's hub phase;
// and its state reported back to the desk.

import { useEffect } from "react";
import type { PrompterPhase, PrompterState, RemoteCommand } from "../link/messages";
import { keyAction, readTabletSettings, sendPrompterState, setPrompterCommandHandler, type TabletSettings } from "../tablet/store";
import type { PrompterRun } from "./run";

export const TOP_HOLD_MS = 600;
export const STATE_REPORT_MS = 1000;

/** The play address of a script, started at once by the screen. */
export function goLivePath(scriptId: string): string {
  return "/prompter/play/" + encodeURIComponent(scriptId) + "?golive=1";
}

/** Carries out one remote command on the run of the script on screen. */
export function runRemoteCommand(run: PrompterRun, cmd: RemoteCommand, scriptId: string, navigate: (path: string) => void): void {
  switch (cmd.action) {
    case "golive": {
      if (cmd.scriptId !== scriptId) {
        navigate(goLivePath(cmd.scriptId));
        return;
      }
      const phase = run.state.phase;
      if (phase === "idle" || phase === "ended") run.start();
      else if (phase === "paused") run.resume();
      return;
    }
    case "toggle":
      run.toggleRun();
      return;
    case "jump":
      run.jumpToParagraph(cmd.paragraph);
      return;
    case "mode":
      run.setMode(cmd.mode);
      if (cmd.mode === "voice") run.clearNotice();
      return;
    case "wpm":
      run.setPace(cmd.wpm);
      return;
    case "size":
      run.setSize(cmd.fontSize);
      return;
    case "end":
      run.end();
      return;
  }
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
      switch (action) {
        case "top":
          cancelTop();
          topTimer = setTimeout(() => {
            topTimer = null;
            run.moveCursor(0);
          }, TOP_HOLD_MS);
          break;
        case "toggle":
          run.toggleRun();
          break;
        case "next":
          run.nextParagraph();
          break;
        case "prev":
          run.previousParagraph();
          break;
        case "faster":
          run.faster();
          break;
        case "slower":
          run.slower();
          break;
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

const WATCHED: readonly (keyof PrompterState)[] = ["cursor", "mode", "wpm", "fontSize", "phase", "mirror", "flip", "body", "title"];

function differs(a: PrompterState | null, b: PrompterState): boolean {
  if (!a) return true;
  return WATCHED.some((k) => a[k] !== b[k]);
}

/** Sends the state on every change and every second; null when stopped. Returns the stop. */
export function startStateReports(run: PrompterRun, send: (state: PrompterState | null) => void = sendPrompterState): () => void {
  let last: PrompterState | null = null;
  const push = (force: boolean) => {
    const state = run.report();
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
