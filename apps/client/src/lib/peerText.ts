// Text another device sends us (its name, its hub's name, a status line) made safe to
// store and draw on one line: no control or direction-changing characters, and short.

/** Longest name taken from another device, in characters, the ellipsis included. */
export const PEER_NAME_MAX = 60;
/** Longest status line taken from another device. */
export const PEER_NOTE_MAX = 200;

// C0 and C1 controls, DEL; line and paragraph separators; the marks, embeddings, overrides
// and isolates that turn the text's direction (a name could otherwise flip what follows it).
// Halves of a character whose other half is missing go too.
const UNSAFE =
  /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

/**
 * The text as this device keeps it: runs of white space made one space, unsafe characters
 * dropped, trimmed, and cut to `max` characters (the last one an ellipsis when cut) without
 * splitting a character in two. Anything but a string gives "".
 */
export function cleanPeerText(raw: unknown, max = PEER_NAME_MAX): string {
  if (typeof raw !== "string") return "";
  // Only the start can end up shown: a megabyte isn't scanned whole.
  const head = raw.length > max * 8 ? raw.slice(0, max * 8) : raw;
  const text = head.replace(/\s+/g, " ").replace(UNSAFE, "").replace(/ {2,}/g, " ").trim();
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  return (
    chars
      .slice(0, max - 1)
      .join("")
      .trimEnd() + "…"
  );
}

/** A peer's name, cut to the name's length. */
export function cleanPeerName(raw: unknown): string {
  return cleanPeerText(raw, PEER_NAME_MAX);
}
