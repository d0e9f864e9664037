import { describe, expect, it } from "vitest";
import { PEER_NAME_MAX, PEER_NOTE_MAX, cleanPeerName, cleanPeerText } from "./peerText";

describe("a name from another device", () => {
  it.each<[string, unknown, string]>([
    ["a plain name", "Studio iPad", "Studio iPad"],
    ["an accented and emoji name", "Zoë’s 📱 phone", "Zoë’s 📱 phone"],
    ["a right-to-left name without overrides", "هاتف سارة", "هاتف سارة"],
    ["bell and escape characters", "Lap\u0007top\u001b[2J", "Laptop[2J"],
    ["a right-to-left override", "\u202eenohp\u202c Anna", "enohp Anna"],
    ["isolates and marks", "\u2067Ali\u2069\u200f\u200e\u061c", "Ali"],
    ["new lines, tabs and separators", "My\n\tphone\u2028two", "My phone two"],
    ["C1 controls and DEL", "A\u0085B\u009bC\u007f", "ABC"],
    ["surrounding and repeated spaces", "   Big    tablet   ", "Big tablet"],
    ["only unsafe characters", "\u202e\u0007\u202c", ""],
    ["a lone half of a character", "Phone\ud83d", "Phone"],
    ["not a string", 42, ""],
    ["nothing", undefined, ""],
    ["an object", { toString: () => "x" }, ""],
  ])("%s", (_name, raw, want) => {
    expect(cleanPeerName(raw)).toBe(want);
  });

  it("is cut to the limit with an ellipsis, never splitting a character", () => {
    const exact = "n".repeat(PEER_NAME_MAX);
    expect(cleanPeerName(exact)).toBe(exact);
    const long = cleanPeerName("n".repeat(PEER_NAME_MAX + 1));
    expect(Array.from(long)).toHaveLength(PEER_NAME_MAX);
    expect(long.endsWith("n…")).toBe(true);
    // Emoji are two UTF-16 units each: the cut counts characters.
    const emoji = cleanPeerName("📷".repeat(100));
    expect(Array.from(emoji)).toEqual([...Array(PEER_NAME_MAX - 1).fill("📷"), "…"]);
  });

  it("a megabyte name with overrides and bells comes out short and clean", () => {
    const huge = ("\u202eBad name \u0007".repeat(100_000) + "tail").slice(0, 1024 * 1024);
    const name = cleanPeerName(huge);
    expect(Array.from(name)).toHaveLength(PEER_NAME_MAX);
    expect(name).toMatch(/^Bad name Bad name .*…$/);
    expect(name).not.toMatch(/[\u0000-\u001f\u202a-\u202e]/);
  });

  it("a status line gets a longer limit of its own", () => {
    const note = cleanPeerText("x".repeat(1000), PEER_NOTE_MAX);
    expect(Array.from(note)).toHaveLength(PEER_NOTE_MAX);
  });
});
