import { afterEach, describe, expect, test, vi } from "vitest";
import { EFFECT_ROUNDS_MAX, Effects, ROUND_CAP_WARNING, holdAwake } from "./effects";

afterEach(() => vi.restoreAllMocks());

describe("Effects", () => {
  test("starts on a key, keeps it while the key stays, restarts on a new key and stops on null", () => {
    const log: string[] = [];
    let key: string | null = "a";
    const fx = new Effects(() =>
      fx.use("timer", key, () => {
        const k = key;
        log.push("start " + k);
        return () => log.push("stop " + k);
      }),
    );
    fx.settle();
    fx.settle();
    key = "b";
    fx.settle();
    key = null;
    fx.settle();
    expect(log).toEqual(["start a", "stop a", "start b", "stop b"]);
    expect(fx.names()).toEqual([]);
  });

  test("a round asked for during a pass runs once more; stopAll stops everything", () => {
    let rounds = 0;
    let askOnce = true;
    const fx = new Effects(() => {
      rounds++;
      fx.use("x", "on", () => () => {});
      if (askOnce) {
        askOnce = false;
        fx.settle(); // a change announced from inside the pass
      }
    });
    fx.settle();
    expect(rounds).toBe(2);
    expect(fx.names()).toEqual(["x"]);
    fx.stopAll();
    expect(fx.names()).toEqual([]);
  });

  test("rules that never settle stop at the cap with one console warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let rounds = 0;
    const fx = new Effects(() => {
      rounds++;
      fx.requestRound();
    });
    fx.settle();
    expect(rounds).toBe(EFFECT_ROUNDS_MAX);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toContain(ROUND_CAP_WARNING);
    expect(error).not.toHaveBeenCalled();
    // The next pass starts afresh and warns again only if it too hits the cap.
    rounds = 0;
    fx.settle();
    expect(rounds).toBe(EFFECT_ROUNDS_MAX);
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe("holdAwake", () => {
  test("a lock that arrives after the release is let go at once", async () => {
    const released: number[] = [];
    let answer!: (release: () => void) => void;
    const stop = holdAwake(() => new Promise((ok) => (answer = ok)));
    stop();
    answer(() => released.push(1));
    await Promise.resolve();
    await Promise.resolve();
    expect(released).toEqual([1]);
  });
});
