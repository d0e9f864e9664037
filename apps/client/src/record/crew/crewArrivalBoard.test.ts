import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Crew, type CrewArrival } from "./crew";
import { ARRIVALS_REDRAW_MS, ArrivalBoard, DEVICE_ARRIVALS_MAX, boundPerDevice } from "./crewArrivalBoard";

const row = (key: string, state: CrewArrival["state"], from = key.split(":")[0]): CrewArrival => ({
  key,
  from,
  camera: 2,
  state,
  bytes: 0,
});

describe("each device's rows", () => {
  it.each<[string, CrewArrival[], string[]]>([
    ["within the limit: all kept", [row("a:1", "added"), row("a:2", "failed")], ["a:1", "a:2"]],
    [
      "finished rows go first, oldest first, before a waiting one",
      [row("a:1", "waiting"), row("a:2", "added"), row("a:3", "failed"), row("a:4", "receiving"), row("b:1", "added")],
      ["a:1", "a:4", "b:1"],
    ],
    [
      "then the oldest waiting; a row still receiving or being added stays",
      [row("a:1", "receiving"), row("a:2", "waiting"), row("a:3", "adding"), row("a:4", "waiting")],
      ["a:1", "a:3"],
    ],
  ])("%s", (_name, list, kept) => {
    expect(boundPerDevice(list, 2).map((a) => a.key)).toEqual(kept);
  });
});

describe("drawing the arrivals", () => {
  let crew: Crew;
  let clock: number;
  let board: ArrivalBoard;
  let draws: CrewArrival[][];
  beforeEach(() => {
    vi.useFakeTimers();
    crew = new Crew();
    clock = 1000;
    board = new ArrivalBoard(crew, ARRIVALS_REDRAW_MS, () => clock);
    draws = [];
    crew.subscribe(() => draws.push(crew.state.arrivals));
  });
  afterEach(() => vi.useRealTimers());

  const pass = (ms: number) => {
    clock += ms;
    vi.advanceTimersByTime(ms);
  };

  it("draws the first change at once and gathers the next ones for one draw a moment later", () => {
    board.set("a:1", "a", 2, { bytes: 10 });
    expect(draws).toEqual([[row("a:1", "receiving")].map((a) => ({ ...a, bytes: 10 }))]);
    for (let i = 0; i < 100; i++) board.set("a:1", "a", 2, { bytes: 20 + i });
    board.set("a:2", "a", 2, { state: "failed", message: "no" });
    pass(ARRIVALS_REDRAW_MS - 1);
    expect(draws).toHaveLength(1);
    pass(1);
    expect(draws).toHaveLength(2);
    expect(draws[1]).toEqual([
      { ...row("a:1", "receiving"), bytes: 119 },
      { ...row("a:2", "failed"), message: "no" },
    ]);
  });

  it("a changed row moves to the end; a removed one goes; a draw asked for now comes now", () => {
    board.set("a:1", "a", 2, {});
    board.set("b:1", "b", 3, {});
    board.set("a:1", "a", 2, { state: "waiting" });
    board.draw();
    expect(crew.state.arrivals.map((a) => [a.key, a.state])).toEqual([
      ["b:1", "receiving"],
      ["a:1", "waiting"],
    ]);
    board.remove("b:1", "b", 3);
    board.draw();
    expect(crew.state.arrivals.map((a) => a.key)).toEqual(["a:1"]);
  });

  it("a new take drops the finished rows, drawn or not yet drawn; rows still going on stay", () => {
    board.set("a:1", "a", 2, { state: "added" });
    board.set("a:2", "a", 2, { state: "failed" });
    board.set("a:3", "a", 2, { state: "waiting" });
    board.set("b:1", "b", 3, { bytes: 5 });
    board.draw();
    board.set("b:2", "b", 3, { state: "added" });
    board.dropFinished();
    board.draw();
    expect(crew.state.arrivals.map((a) => [a.key, a.state])).toEqual([
      ["a:3", "waiting"],
      ["b:1", "receiving"],
    ]);
  });

  it("a device's many videos leave it the limit of rows, the newest", () => {
    for (let i = 0; i < 50; i++) board.set("a:" + i, "a", 2, { state: "failed" });
    board.draw();
    expect(crew.state.arrivals.map((a) => a.key)).toEqual(
      Array.from({ length: DEVICE_ARRIVALS_MAX }, (_, i) => "a:" + (50 - DEVICE_ARRIVALS_MAX + i)),
    );
  });
});
