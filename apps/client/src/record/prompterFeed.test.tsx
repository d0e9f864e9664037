// @vitest-environment jsdom
import { renderHook } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { timelineRecorder as speechSide } from "../lib/speech/recordingLink";
import type { Script } from "../link/messages";
import { usePrompterRecording } from "../prompter/takeHooks";
import { timelineRecorder } from "./timeline";

const script = { id: "s", title: "T", body: "a b c" } as Script;

afterEach(() => {
  timelineRecorder.stop();
});

it("puts the prompter's cursor moves on the running take's timeline only", () => {
  const { rerender } = renderHook((cursor: number) => usePrompterRecording({ phase: "live", cursor, script, onScreenLost() {} }), {
    initialProps: 0,
  });
  rerender(1); // no take yet: dropped
  timelineRecorder.start(1);
  rerender(2);
  rerender(2);
  rerender(4);
  expect(timelineRecorder.snapshot()!.cursor.map((p) => p[1])).toEqual([1, 2, 4]);
});

it("hands words heard by the speech host to the take timeline, timing a word without a time as now", async () => {
  expect(speechSide.active).toBe(false);
  timelineRecorder.start(0);
  expect(speechSide.active).toBe(true);
  await new Promise((ok) => setTimeout(ok, 60));
  const before = performance.now();
  speechSide.heard(["hello", "…", "there"], [before - 10_000, 0, undefined]);
  const words = timelineRecorder.snapshot()!.words;
  expect(words.map((w) => w.w)).toEqual(["hello", "there"]);
  // A moment before the take began counts as its start.
  expect(words[0].t).toBe(0);
  expect(words[1].t).toBeGreaterThanOrEqual(0.05);
  expect(words[1].t).toBeLessThanOrEqual(timelineRecorder.elapsed());
  timelineRecorder.stop();
  expect(speechSide.active).toBe(false);
});
