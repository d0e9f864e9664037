// One table of what the prompter can be asked to do. The reader's keys, the
// desk's remote commands and the screen's buttons all act through it.
import type { RemoteCommand } from "../link/messages";
import { goLivePath } from "./paths";
import type { PrompterRun } from "./run";

/** Where a command that names another script leads. */
export interface ActionContext {
  scriptId: string;
  navigate: (path: string) => void;
}

export { goLivePath } from "./paths";

export type PrompterActionName =
  | "toggle"
  | "next"
  | "prev"
  | "faster"
  | "slower"
  | "top"
  | "larger"
  | "smaller"
  | "width"
  | "font"
  | "mirror"
  | "flip"
  | "end"
  | "golive"
  | "jump"
  | "mode"
  | "wpm"
  | "size";

/** An action on the run; a remote command hands in its values and where it may lead. */
export type PrompterAction = (run: PrompterRun, cmd?: RemoteCommand, ctx?: ActionContext) => void;

export const PROMPTER_ACTIONS: Readonly<Record<PrompterActionName, PrompterAction>> = {
  toggle: (run) => run.toggleRun(),
  next: (run) => run.nextParagraph(),
  prev: (run) => run.previousParagraph(),
  faster: (run) => run.faster(),
  slower: (run) => run.slower(),
  top: (run) => run.moveCursor(0),
  larger: (run) => run.larger(),
  smaller: (run) => run.smaller(),
  width: (run) => run.nextWidth(),
  font: (run) => run.toggleFont(),
  mirror: (run) => run.toggleMirror(),
  flip: (run) => run.toggleFlip(),
  end: (run) => run.end(),
  golive: (run, cmd, ctx) => {
    if (cmd?.action === "golive" && ctx && cmd.scriptId !== ctx.scriptId) {
      ctx.navigate(goLivePath(cmd.scriptId));
      return;
    }
    const phase = run.state.phase;
    if (phase === "idle" || phase === "ended") run.start();
    else if (phase === "paused") run.resume();
  },
  jump: (run, cmd) => {
    if (cmd?.action === "jump") run.jumpToParagraph(cmd.paragraph);
  },
  mode: (run, cmd) => {
    if (cmd?.action !== "mode") return;
    run.setMode(cmd.mode);
    // A Voice the reader can't follow stays refused, its reason on screen.
    if (cmd.mode === "voice" && run.state.mode === "voice") run.clearNotice();
  },
  wpm: (run, cmd) => {
    if (cmd?.action === "wpm") run.setPace(cmd.wpm);
  },
  size: (run, cmd) => {
    if (cmd?.action === "size") run.setSize(cmd.fontSize);
  },
};
