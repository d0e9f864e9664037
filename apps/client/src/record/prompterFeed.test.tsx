// @vitest-environment jsdom
import { afterEach, expect, it } from "vitest";
import { timelineRecorder as speechSide } from "../lib/speech/recordingLink";
import "../prompter/takeHooks";
import { timelineRecorder } from "./timeline";

afterEach(() => {
  timelineRecorder.stop();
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
