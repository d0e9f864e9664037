// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import { isValidRemoteCommand, type RemoteCommand } from "../link/messages";
import { DEFAULT_TABLET_SETTINGS, KEY_ACTIONS } from "../tablet/store";
import { PROMPTER_ACTIONS, goLivePath } from "./actions";
import { PrompterRun } from "./run";

const BODY = ["One two three.", "Four five six.", "Seven eight nine."].join("\n\n");

function run(packInBuild = true) {
  const r = new PrompterRun(
    { id: "s1", title: "T", body: BODY },
    {
      phone: false,
      settings: { ...DEFAULT_TABLET_SETTINGS, mode: "auto" },
      services: { keepAwake: async () => () => {}, reportTakeUsage: () => {}, warmUp: () => {} },
      env: { packInBuild },
    },
  );
  return r;
}

describe("the prompter's action table", () => {
  test("every key action and every remote command has an entry", () => {
    const commands: RemoteCommand[] = [
      { action: "golive", scriptId: "s1" },
      { action: "toggle" },
      { action: "jump", paragraph: 1 },
      { action: "mode", mode: "voice" },
      { action: "wpm", wpm: 120 },
      { action: "size", fontSize: 40 },
      { action: "end" },
    ];
    for (const c of commands) expect(isValidRemoteCommand(c)).toBe(true);
    const names = Object.keys(PROMPTER_ACTIONS);
    expect(KEY_ACTIONS.filter((a) => !names.includes(a))).toEqual([]);
    expect(commands.map((c) => c.action).filter((a) => !names.includes(a))).toEqual([]);
  });

  test.each([
    ["faster", (r: PrompterRun) => r.state.wpm, 160],
    ["slower", (r: PrompterRun) => r.state.wpm, 140],
    ["larger", (r: PrompterRun) => r.state.size, 48],
    ["smaller", (r: PrompterRun) => r.state.size, 44],
    ["width", (r: PrompterRun) => r.state.width, 90],
    ["font", (r: PrompterRun) => r.state.font, "dyslexic"],
    ["mirror", (r: PrompterRun) => r.state.mirror, true],
    ["flip", (r: PrompterRun) => r.state.flip, true],
    ["next", (r: PrompterRun) => r.state.cursor, 3],
  ] as const)("%s as a button", (name, read, want) => {
    const r = run();
    PROMPTER_ACTIONS[name](r);
    expect(read(r)).toBe(want);
  });

  test("a command's values come from the command; go-live for another script leads there", () => {
    const r = run();
    const went: string[] = [];
    const ctx = { scriptId: "s1", navigate: (p: string) => went.push(p) };
    PROMPTER_ACTIONS.jump(r, { action: "jump", paragraph: 2 }, ctx);
    expect(r.state.cursor).toBe(6);
    PROMPTER_ACTIONS.wpm(r, { action: "wpm", wpm: 333 }, ctx);
    expect(r.state.wpm).toBe(333);
    // A command of another kind handed to an entry changes nothing.
    PROMPTER_ACTIONS.size(r, { action: "wpm", wpm: 1 }, ctx);
    expect(r.state.size).toBe(46);
    PROMPTER_ACTIONS.golive(r, { action: "golive", scriptId: "other id" }, ctx);
    expect(went).toEqual([goLivePath("other id")]);
    expect(r.state.phase).toBe("idle");
    PROMPTER_ACTIONS.golive(r, { action: "golive", scriptId: "s1" }, ctx);
    expect(r.state.phase).toBe("countdown");
  });

  test.each([
    { phase: "idle", go: (r: PrompterRun) => r },
    { phase: "live", go: (r: PrompterRun) => (r.start(), r.tapText(), r) },
  ])("Voice from the remote in a build without the speech model keeps Auto and says why ($phase)", ({ phase, go }) => {
    const r = go(run(false));
    expect(r.state.phase).toBe(phase);
    PROMPTER_ACTIONS.mode(r, { action: "mode", mode: "voice" });
    expect(r.state).toMatchObject({ mode: "auto", notice: "no-engine" });
    // With the model, Voice from the remote is taken and clears the notice.
    const w = go(run(true));
    PROMPTER_ACTIONS.mode(w, { action: "mode", mode: "voice" });
    expect(w.state).toMatchObject({ mode: "voice", notice: null });
  });
});
