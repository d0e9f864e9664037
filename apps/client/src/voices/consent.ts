// The consent line a user reads before their voice is copied, and the check
// that the recogniser really heard it.

/** The consent words in the order they are read. */
export const CONSENT_WORDS = ["agree", "making", "copy", "my", "voice", "for", "my", "own", "videos"] as const;
/** Words that must be among the matched, whatever else was heard. */
export const REQUIRED_WORDS = ["agree", "copy", "voice"] as const;
/** After the first consent word, each next one is looked for among this many heard words. */
const LOOK_AHEAD = 6;

export interface ConsentMatch {
  ok: boolean;
  heard: number;
  needed: number;
  missing: string[];
}

/** The line read at the start of the recording. */
export function consentLine(name: string): string {
  const who = name.trim() || "your name";
  return `I’m ${who}, and I agree to Norvela making a copy of my voice for my own videos.`;
}

/** Lower case, letters and apostrophes only, without a final "'s" and then one final "s". */
export function normaliseWord(word: string): string {
  return word
    .toLowerCase()
    .replace(/[^a-z']/g, "")
    .replace(/'s$/, "")
    .replace(/s$/, "");
}

const TARGETS = CONSENT_WORDS.map(normaliseWord);

/** Matches from heard position `p`; answers which consent words were found. */
function attempt(heard: string[], p: number): boolean[] {
  const found = TARGETS.map(() => false);
  let cursor = p;
  TARGETS.forEach((target, k) => {
    const end = k === 0 ? heard.length : Math.min(heard.length, cursor + LOOK_AHEAD);
    for (let j = cursor; j < end; j++) {
      if (heard[j] === target) {
        found[k] = true;
        cursor = j + 1;
        return;
      }
    }
  });
  return found;
}

/** Whether the heard words hold the consent line: enough of its words, in order, and the required ones. */
export function matchConsent(heardWords: readonly string[], share = 0.7): ConsentMatch {
  const heard = heardWords.map(normaliseWord).filter((w) => w !== "");
  let best = attempt(heard, 0);
  const count = (f: boolean[]) => f.filter(Boolean).length;
  for (let p = 1; p < heard.length; p++) {
    if (heard[p] !== TARGETS[0]) continue;
    const next = attempt(heard, p);
    if (count(next) > count(best)) best = next;
  }
  const needed = Math.ceil(CONSENT_WORDS.length * share);
  const matched = count(best);
  const has = (word: string) => CONSENT_WORDS.some((w, i) => w === word && best[i]);
  return {
    ok: matched >= needed && REQUIRED_WORDS.every(has),
    heard: matched,
    needed,
    missing: CONSENT_WORDS.filter((_, i) => !best[i]),
  };
}
