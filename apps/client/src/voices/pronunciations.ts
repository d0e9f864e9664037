// The pronunciation lookup the voices read with: the pronouncing dictionary
// (its own lazily loaded chunk) with our overrides laid over it.
import type { PronunciationLookup } from "./phonemes";

/** Words the dictionary lacks or stresses in a way we don't want. */
export const pronunciationOverrides: Readonly<Record<string, string>> = Object.freeze({
  norvela: "N AO1 R V EH2 L AH0",
  youtube: "Y UW1 T UW2 B",
  tiktok: "T IH1 K T AA2 K",
  instagram: "IH1 N S T AH0 G R AE2 M",
  podcast: "P AA1 D K AE2 S T",
  teleprompter: "T EH1 L AH0 P R AA2 M P T ER0",
  wifi: "W AY1 F AY2",
  app: "AE1 P",
  apps: "AE1 P S",
  online: "AO1 N L AY2 N",
  email: "IY1 M EY2 L",
});

export type Dictionary = Readonly<Record<string, string>>;

/**
 * A lookup over the dictionary as it is (no copy of 135,155 entries): overrides
 * first, and only own entries count, so prototype names are never words.
 */
export function makeLookup(dictionary: Dictionary, overrides: Dictionary = pronunciationOverrides): PronunciationLookup {
  return (word) => {
    if (Object.hasOwn(overrides, word)) return overrides[word];
    if (Object.hasOwn(dictionary, word)) return dictionary[word];
    return undefined;
  };
}

/** One shared load; a failed load is forgotten so the next call tries again. */
export function pronunciationLoader(importDictionary: () => Promise<Dictionary>): () => Promise<PronunciationLookup> {
  let pending: Promise<PronunciationLookup> | null = null;
  return () => {
    pending ??= importDictionary().then(
      (dictionary) => makeLookup(dictionary),
      (error) => {
        pending = null;
        throw error;
      },
    );
    return pending;
  };
}

/** The page's lookup, loaded when a voice first speaks. */
export const loadPronunciations = pronunciationLoader(async () => (await import("virtual:norvela-cmudict")).default);
