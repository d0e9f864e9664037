// The reader settings page's lists and rules, apart from the page itself.
import { DEFAULT_TABLET_SETTINGS, KEY_ACTIONS, type ButtonMap, type KeyAction, type TabletSettings } from "./store";

export { KEY_ACTION_LABELS } from "./store";

export const LANGUAGES: readonly { tag: string; name: string }[] = [
  { tag: "en-GB", name: "English (UK)" },
  { tag: "en-US", name: "English (US)" },
  { tag: "en-AU", name: "English (Australia)" },
  { tag: "en-IE", name: "English (Ireland)" },
  { tag: "en-IN", name: "English (India)" },
  { tag: "fr-FR", name: "Français" },
  { tag: "de-DE", name: "Deutsch" },
  { tag: "es-ES", name: "Español" },
];

export const ACCENTS: Readonly<Record<string, readonly string[]>> = {
  "en-GB": ["Southern England", "Northern England", "Scottish", "Welsh", "Northern Irish"],
  "en-US": ["General American", "Southern US", "New York"],
};

const STANDARD = ["Standard"] as const;

export function accentsFor(language: string): readonly string[] {
  return ACCENTS[language] ?? STANDARD;
}

/** The accent shown: the stored one when the language has it, else the language's first. */
export function shownAccent(language: string, accent: string): string {
  const list = accentsFor(language);
  return list.includes(accent) ? accent : list[0];
}

/** A language change also picks that language's first accent. */
export function languagePatch(language: string): Partial<TabletSettings> {
  return { language, accent: accentsFor(language)[0] };
}

const KEY_LABELS: Record<string, string> = {
  " ": "SPACE",
  ArrowRight: "→",
  ArrowLeft: "←",
  ArrowUp: "↑",
  ArrowDown: "↓",
  Enter: "↵",
  PageDown: "PG DN",
  PageUp: "PG UP",
};

export function keyLabel(key: string): string {
  return KEY_LABELS[key] ?? key.toUpperCase();
}

export const DEFAULT_REMOTE_NAME = "Keyboard / remote";

export const PACES = [130, 150, 170] as const;
export const SIZE_MIN = 24;
export const SIZE_MAX = 96;
export const SIZE_STEP = 2;

export function stepSize(size: number, dir: 1 | -1): number {
  return Math.min(SIZE_MAX, Math.max(SIZE_MIN, size + dir * SIZE_STEP));
}

/** What a key press does while the page is open. */
export interface KeyCaptureResult {
  /** The settings to store, or null when nothing is stored. */
  patch: Partial<TabletSettings> | null;
  /** The action still being captured afterwards. */
  capturing: KeyAction | null;
  /** Whether the key's default action is cancelled. */
  preventDefault: boolean;
}

/** The rules of remapping: outside a capture a key does nothing; Escape ends one; any other key takes the action alone. */
export function captureKey(
  settings: Pick<TabletSettings, "buttonMap" | "remoteName">,
  capturing: KeyAction | null,
  key: string,
): KeyCaptureResult {
  if (!capturing) return { patch: null, capturing: null, preventDefault: false };
  if (key === "Escape") return { patch: null, capturing: null, preventDefault: true };
  const map = {} as ButtonMap;
  const current = settings.buttonMap ?? DEFAULT_TABLET_SETTINGS.buttonMap;
  for (const action of KEY_ACTIONS) map[action] = (current[action] ?? []).filter((k) => k !== key);
  map[capturing] = [key];
  return {
    patch: { buttonMap: map, remoteName: settings.remoteName || DEFAULT_REMOTE_NAME },
    capturing: null,
    preventDefault: true,
  };
}
