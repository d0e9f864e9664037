import { expect, test } from "vitest";
import { levelBarPercent, micVerdict } from "./micCheck";

test.each<[number, boolean, boolean, string]>([
  [0, false, false, "No sound at all. Is the mic muted or unplugged?"],
  [0.0149, true, false, "Very quiet. Move closer, or pick a different mic in your device settings."],
  [0.015, true, true, "A bit quiet, but it should work. Closer is better."],
  [0.0399, true, true, "A bit quiet, but it should work. Closer is better."],
  [0.04, true, true, "Sounds good. Voice tracking will hear you clearly."],
  [0.6, true, true, "Sounds good. Voice tracking will hear you clearly."],
  [0.61, true, true, "Very loud. Move back a little if words come out distorted."],
])("micVerdict(%s, heard %s) → ok %s", (loudest, heard, ok, text) => {
  expect(micVerdict(loudest, heard)).toEqual({ ok, text });
});

test.each([
  [0, 0],
  [0.02, 19],
  [0.1, 47],
  [0.6, 88],
  [1, 100],
  [3, 100],
])("level %s fills %s %% of the bar", (level, pct) => {
  expect(levelBarPercent(level)).toBe(pct);
});
