import { describe, expect, it } from "vitest";
import { CREW_ONLINE_MS, NO_CREW, type CrewArrival, type CrewDevice, type CrewRole, type CrewState } from "./crew";
import { lacksLeft, lacksText, takeLacks, type CameraLack } from "./crewTakeLacks";

const START = 1_000_000;
/** Saved 12 s after it started. */
const NOW = START + 12_000;

const device = (id: string, lastSeen: number): CrewDevice => ({
  id,
  name: id,
  kind: "phone",
  lastSeen,
  clockDelta: 0,
  status: null,
});

function crewOf(roles: [string, CrewRole, number | null][], extra: Partial<CrewState> = {}): CrewState {
  const devices: Record<string, CrewDevice> = {};
  for (const [id, , seen] of roles) if (seen !== null) devices[id] = device(id, seen);
  return { ...NO_CREW, roles: Object.fromEntries(roles.map(([id, role]) => [id, role])), devices, ...extra };
}

describe("which cameras a saved take lacks", () => {
  it.each<[string, CrewState, CameraLack[]]>([
    ["a camera heard all through: none", crewOf([["a", "camera", NOW - 500]]), []],
    [
      "a camera not heard since before the take and out of reach now",
      crewOf([["a", "camera", START - 1]]),
      [{ camera: 2, why: "unreachable" }],
    ],
    // Silent through the take, but heard so lately it may have filmed: nothing is said.
    [
      "a camera silent through a short take, still counted online",
      crewOf([["a", "camera", NOW - CREW_ONLINE_MS + 1]]),
      [],
    ],
    ["a camera heard during the take, gone since", crewOf([["a", "camera", START + 100]]), []],
    ["a camera never heard on this page", crewOf([["a", "camera", null]]), [{ camera: 2, why: "unreachable" }]],
    [
      "a camera whose user said not now, and one unreachable, by number; script devices don't count",
      crewOf(
        [
          ["s", "script", START - 60_000],
          ["a", "camera", NOW - 100],
          ["b", "camera", START - 60_000],
        ],
        { declined: { a: true } },
      ),
      [
        { camera: 2, why: "declined" },
        { camera: 3, why: "unreachable" },
      ],
    ],
    [
      "a joined device's own take lacks nothing",
      crewOf([["a", "camera", START - 60_000]], {
        session: { hub: { id: "h", name: "H" }, camera: 2, cameras: [1, 2], scriptId: "s" },
      }),
      [],
    ],
  ])("%s", (_name, state, expected) => {
    expect(takeLacks(state, START, NOW)).toEqual(expected);
  });

  it("a camera whose video was added to this take after all is no longer lacking; one added to another take still is", () => {
    const lacks: CameraLack[] = [
      { camera: 2, why: "unreachable" },
      { camera: 3, why: "unreachable" },
    ];
    const added = (camera: number, createdAt: number): CrewArrival => ({
      key: "k" + camera,
      from: "d" + camera,
      camera,
      state: "added",
      bytes: 1,
      take: { title: "T", createdAt },
    });
    expect(lacksLeft(lacks, [added(2, START), added(3, START - 60_000)], START)).toEqual([lacks[1]]);
  });

  it("says each lacking camera and why", () => {
    expect(lacksText([{ camera: 2, why: "unreachable" }])).toBe("without Camera 2, which wasn’t reachable");
    expect(
      lacksText([
        { camera: 2, why: "declined" },
        { camera: 3, why: "unreachable" },
      ]),
    ).toBe("without Camera 2, whose user said not now; without Camera 3, which wasn’t reachable");
    expect(lacksText([])).toBe("");
  });
});
