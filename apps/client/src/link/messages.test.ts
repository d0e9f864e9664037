import { describe, expect, test, vi } from "vitest";
import { isPairType, isValidRemoteCommand, newMessageId } from "./messages";

describe("newMessageId", () => {
  test("random base-36 digits followed by the time in base 36, different each call", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    const a = newMessageId();
    const b = newMessageId();
    vi.useRealTimers();
    const time = (1_700_000_000_000).toString(36);
    expect(a).toMatch(/^[0-9a-z]+$/);
    expect(a.endsWith(time)).toBe(true);
    expect(a.length).toBeGreaterThan(time.length);
    expect(a).not.toBe(b);
  });
});

describe("remote commands", () => {
  test.each([
    [{ action: "golive", scriptId: "s1" }, true],
    [{ action: "golive" }, false],
    [{ action: "toggle" }, true],
    [{ action: "end" }, true],
    [{ action: "jump", paragraph: 3 }, true],
    [{ action: "jump", paragraph: Number.NaN }, false],
    [{ action: "mode", mode: "auto" }, true],
    [{ action: "mode", mode: "fast" }, false],
    [{ action: "wpm", wpm: 100 }, true],
    [{ action: "wpm", wpm: 220 }, true],
    [{ action: "wpm", wpm: 300 }, false],
    [{ action: "wpm", wpm: 0 }, false],
    [{ action: "wpm", wpm: Number.POSITIVE_INFINITY }, false],
    [{ action: "wpm", wpm: "150" }, false],
    [{ action: "size", fontSize: 24 }, true],
    [{ action: "size", fontSize: 96 }, true],
    [{ action: "size", fontSize: 98 }, false],
    [{ action: "size", fontSize: -4 }, false],
    [{ action: "size", fontSize: Number.NaN }, false],
    [{ action: "explode" }, false],
    [null, false],
  ])("%j is valid: %s", (cmd, ok) => {
    expect(isValidRemoteCommand(cmd)).toBe(ok);
  });
});

test("only the four pair types count as pairing messages", () => {
  expect(["pair-request", "pair-offer", "pair-confirm", "pair-done"].every(isPairType)).toBe(true);
  expect(["unpair", "ping", "sync", "crew"].some(isPairType)).toBe(false);
});
