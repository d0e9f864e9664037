import { describe, expect, test } from "vitest";
import { accentsFor, captureKey, keyLabel, languagePatch, shownAccent, stepSize } from "./settingsModel";
import { DEFAULT_BUTTON_MAP, type ButtonMap } from "./store";

const defaults = { buttonMap: DEFAULT_BUTTON_MAP, remoteName: null };

describe("key capture", () => {
  test.each([
    // [case, settings, capturing, key, stored map (or null), remoteName stored, prevented]
    ["outside a capture a key only passes", defaults, null, "a", null, undefined, false],
    ["Escape ends a capture and changes nothing", defaults, "next", "Escape", null, undefined, true],
    [
      "a key taken from another action leaves that action's other keys",
      defaults,
      "next",
      "a",
      { ...DEFAULT_BUTTON_MAP, toggle: [" "], next: ["a"] },
      "Keyboard / remote",
      true,
    ],
    [
      "the key becomes the only key of the action",
      defaults,
      "toggle",
      "PageDown",
      { ...DEFAULT_BUTTON_MAP, toggle: ["PageDown"] },
      "Keyboard / remote",
      true,
    ],
    [
      "a name already set is kept",
      { buttonMap: DEFAULT_BUTTON_MAP, remoteName: "Page turner" },
      "top",
      "ArrowUp",
      { ...DEFAULT_BUTTON_MAP, faster: [], top: ["ArrowUp"] },
      "Page turner",
      true,
    ],
    [
      "remapping an action to its own key keeps it once",
      defaults,
      "prev",
      "ArrowLeft",
      DEFAULT_BUTTON_MAP,
      "Keyboard / remote",
      true,
    ],
  ] as const)("%s", (_n, settings, capturing, key, map, remoteName, prevented) => {
    const r = captureKey(settings, capturing, key);
    expect(r.capturing).toBeNull();
    expect(r.preventDefault).toBe(prevented);
    if (map === null) expect(r.patch).toBeNull();
    else expect(r.patch).toEqual({ buttonMap: map, remoteName });
  });

  test("the stored map is a copy", () => {
    const map: ButtonMap = { ...DEFAULT_BUTTON_MAP, toggle: ["a", " "] };
    captureKey({ buttonMap: map, remoteName: null }, "next", "a");
    expect(map.toggle).toEqual(["a", " "]);
  });
});

test.each([
  [" ", "SPACE"],
  ["ArrowRight", "→"],
  ["ArrowLeft", "←"],
  ["ArrowUp", "↑"],
  ["ArrowDown", "↓"],
  ["Enter", "↵"],
  ["PageDown", "PG DN"],
  ["PageUp", "PG UP"],
  ["Escape", "ESCAPE"],
  ["b", "B"],
])("key %j is shown as %s", (key, label) => {
  expect(keyLabel(key)).toBe(label);
});

describe("language and accent", () => {
  test("a new language takes its first accent", () => {
    expect(languagePatch("fr-FR")).toEqual({ language: "fr-FR", accent: "Standard" });
    expect(languagePatch("en-US")).toEqual({ language: "en-US", accent: "General American" });
    expect(languagePatch("en-GB")).toEqual({ language: "en-GB", accent: "Southern England" });
  });

  test("the accent shown is the stored one only when the language has it", () => {
    expect(shownAccent("en-GB", "Welsh")).toBe("Welsh");
    expect(shownAccent("en-US", "Welsh")).toBe("General American");
    expect(accentsFor("de-DE")).toEqual(["Standard"]);
  });
});

test("the size steps by 2 and stops at 24 and 96", () => {
  expect([stepSize(46, 1), stepSize(46, -1), stepSize(96, 1), stepSize(24, -1), stepSize(25, -1)]).toEqual([48, 44, 96, 24, 24]);
});
