// The hub's record of the devices whose user said "Not now" to filming, kept for the tab
// so a reloaded hub doesn't ask them again either.

export const CREW_DECLINED_KEY = "norvela.crew.declined";

/** What the hub's list says of a device whose user said "Not now". */
export const CREW_DECLINED_TEXT = "Its user said not now. Choose Camera again to ask once more.";

/** The set with `id` in or out; the same object when nothing changes. */
export function withDeclined(
  set: Record<string, true> | undefined,
  id: string,
  declined: boolean,
): Record<string, true> | undefined {
  if (!!set?.[id] === declined) return set;
  const next = { ...set };
  if (declined) next[id] = true;
  else delete next[id];
  return next;
}

export function readDeclined(store: Storage | null): Record<string, true> {
  try {
    const parsed = JSON.parse(store?.getItem(CREW_DECLINED_KEY) ?? "[]") as unknown;
    const out: Record<string, true> = {};
    if (Array.isArray(parsed)) for (const id of parsed) if (typeof id === "string" && id) out[id] = true;
    return out;
  } catch {
    return {};
  }
}

export function writeDeclined(store: Storage | null, set: Record<string, true> | undefined): void {
  try {
    store?.setItem(CREW_DECLINED_KEY, JSON.stringify(Object.keys(set ?? {})));
  } catch {
    // ignored: the record then lasts for this page
  }
}
