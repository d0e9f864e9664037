import { describe, expect, it } from "vitest";
import { tokenizeScript } from "../../lib/script";
import { cameraCue, CUE_LOOKAHEAD_WORDS } from "./cameraCue";
import { NO_CREW, type CrewRole, type CrewState } from "./crew";

const NOW = 1_700_000_000_000;
const words = (n: number, from = 0) => Array.from({ length: n }, (_, i) => "w" + (from + i)).join(" ");

function hub(roles: [string, string, CrewRole, boolean?][]): CrewState {
  const devices: CrewState["devices"] = {};
  const given: CrewState["roles"] = {};
  for (const [id, name, role, offline] of roles) {
    devices[id] = { id, name, kind: "tablet", lastSeen: offline ? NOW - 60_000 : NOW - 1000, clockDelta: 0, status: null };
    given[id] = role;
  }
  return { ...NO_CREW, devices, roles: given };
}

function joined(camera: number | null, cameras: number[]): CrewState {
  return { ...NO_CREW, session: { hub: { id: "h", name: "Studio Mac" }, camera, cameras, scriptId: "s" } };
}

// Token indexes: w0..w9 are 0..9, the cue is 10, w10..w19 are 11..20.
const twoShots = (cue: string) => tokenizeScript(words(10) + " [" + cue + "] " + words(10, 10)).tokens;

describe("camera cue", () => {
  it.each([
    { name: "no crew", crew: NO_CREW, cue: "camera 2", cursor: 12, running: true, out: { active: false, on: true, warn: false, note: null } },
    { name: "crew but no take running", crew: joined(2, [1, 2]), cue: "camera 2", cursor: 0, running: false, out: { active: true, on: true, warn: false, note: null } },
    { name: "hub in its own shot", crew: hub([["a", "iPad", "camera"]]), cue: "camera 2", cursor: 0, running: true, out: { active: true, on: true, warn: false, note: null } },
    { name: "hub after the script went to camera 2", crew: hub([["a", "iPad", "camera"]]), cue: "camera 2", cursor: 12, running: true, out: { active: true, on: false, warn: false, note: "On camera 2" } },
    { name: "camera 5 with cameras 1–2 in use counts as 1", crew: hub([["a", "iPad", "camera"]]), cue: "camera 5", cursor: 12, running: true, out: { active: true, on: true, warn: false, note: null } },
    { name: "joined camera 5 not in use never gets it", crew: joined(2, [1, 2]), cue: "camera 5", cursor: 12, running: true, out: { active: true, on: false, warn: false, note: "On camera 1" } },
    { name: "joined camera 2 in its shot", crew: joined(2, [1, 2]), cue: "cam 2", cursor: 12, running: true, out: { active: true, on: true, warn: false, note: null } },
    { name: "joined script device during the screen shot", crew: joined(null, [1, 2]), cue: "screen", cursor: 12, running: true, out: { active: true, on: true, warn: false, note: null } },
    { name: "joined camera during the screen shot", crew: joined(2, [1, 2]), cue: "screen", cursor: 12, running: true, out: { active: true, on: false, warn: false, note: "On the screen" } },
    { name: "hub whose member has the script role", crew: hub([["a", "Kitchen iPad", "script"]]), cue: "camera 2", cursor: 0, running: true, out: { active: true, on: false, warn: false, note: "The script is on Kitchen iPad" } },
    { name: "an offline member is no member", crew: hub([["a", "iPad", "camera", true]]), cue: "camera 2", cursor: 12, running: true, out: { active: false, on: true, warn: false, note: null } },
  ])("$name", ({ crew, cue, cursor, running, out }) => {
    expect(cameraCue(crew, twoShots(cue), cursor, running, NOW)).toEqual(out);
  });

  it.each([
    { wordsLeft: 9, warn: false },
    { wordsLeft: CUE_LOOKAHEAD_WORDS, warn: true },
    { wordsLeft: 1, warn: true },
  ])("warns of a camera change $wordsLeft words ahead: $warn", ({ wordsLeft, warn }) => {
    const crew = hub([["a", "iPad", "camera"]]);
    const tokens = twoShots("camera 2");
    expect(cameraCue(crew, tokens, 10 - wordsLeft, true, NOW)).toEqual({ active: true, on: true, warn, note: null });
  });

  it("gives no warning for a cue that keeps the script here, and numbers cameras in the order given", () => {
    // Roles: camera (2), script-less camera (3); the first drops out and the second keeps 3.
    const crew = hub([
      ["a", "Phone", "camera", true],
      ["b", "iPad", "camera"],
    ]);
    const tokens = tokenizeScript(words(3) + " [screen] " + words(3, 3) + " [camera 3] " + words(3, 6)).tokens;
    expect(cameraCue(crew, tokens, 1, true, NOW)).toEqual({ active: true, on: true, warn: false, note: null });
    expect(cameraCue(crew, tokens, 5, true, NOW)).toEqual({ active: true, on: true, warn: true, note: null });
    expect(cameraCue(crew, tokens, 9, true, NOW).note).toBe("On camera 3");
  });
});
