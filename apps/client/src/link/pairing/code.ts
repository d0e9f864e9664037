// Pairing codes: six digits, drawn from the platform's cryptographic source.

/** Life of a code the desk draws itself. */
export const LOCAL_CODE_LIFE_MS = 300_000;
export const PAIR_DONE_DELAY_MS = 1200;
export const PAIR_NOT_FOUND_MS = 3000;

const RANGE = 1_000_000;
// Largest multiple of the range below 2^32: values above it would favour low codes.
const LIMIT = Math.floor(0x1_0000_0000 / RANGE) * RANGE;

/** A random integer from 0 to 999,999 as six digits, without modulo bias. */
export function localPairCode(random: (buf: Uint32Array) => Uint32Array = (b) => crypto.getRandomValues(b)): string {
  const buf = new Uint32Array(1);
  for (;;) {
    const v = random(buf)[0];
    if (v < LIMIT) return String(v % RANGE).padStart(6, "0");
  }
}

export function isPairCode(code: unknown): code is string {
  return typeof code === "string" && /^\d{6}$/.test(code);
}

/** Remaining life as m:ss. */
export function codeLifeText(remainingMs: number): string {
  const s = Math.max(0, Math.ceil(remainingMs / 1000));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

/** The address a QR code carries: the reader's pairing page with the code. */
export function pairAddress(origin: string, code: string): string {
  return origin + "/prompter/pair?code=" + code;
}

/**
 * The six boxes after a box's value changed: the new digits and whether to submit.
 * `focus` is the box to move to, or null to stay.
 */
export function enterDigits(
  digits: readonly string[],
  index: number,
  value: string,
): { digits: string[]; submit: string | null; focus: number | null } {
  const got = value.replace(/\D/g, "");
  if (got.length > 1) {
    const next = Array.from({ length: 6 }, (_, i) => got[i] ?? "");
    return { digits: next, submit: got.length >= 6 ? got.slice(0, 6) : null, focus: Math.min(got.length, 5) };
  }
  const next = digits.slice(0, 6);
  while (next.length < 6) next.push("");
  next[index] = got;
  const full = next.every((d) => d !== "");
  return {
    digits: next,
    submit: full ? next.join("") : null,
    focus: got && index < 5 ? index + 1 : null,
  };
}
