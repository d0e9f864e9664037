// Text the server and JSON can carry: a lone half of a surrogate pair (as a cut
// paste of an emoji leaves) becomes U+FFFD; whole pairs stay as they are.
const SURROGATES = /[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g;
const LONE = /[\uD800-\uDFFF]/;

export function wellFormed(text: string): string {
  // Most text has no surrogate at all, and most that has them pairs them.
  if (!LONE.test(text)) return text;
  return text.replace(SURROGATES, (m) => (m.length === 2 ? m : "\uFFFD"));
}

/** How many bytes the text takes as UTF-8 (a lone surrogate counted as the U+FFFD it is sent as). */
export function utf8Length(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2; // a pair: 4 bytes for 2 units
      i++;
    } else n += 2;
  }
  return n;
}
