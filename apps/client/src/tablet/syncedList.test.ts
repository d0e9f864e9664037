import { describe, expect, test } from "vitest";
import { mergeNewer, type Script } from "../library/scripts";
import { syncedList } from "./link";
import { TABLET_SAMPLE_ID } from "./store";

const script = (id: string, updatedAt: number): Script => ({
  id,
  title: id + "@" + updatedAt,
  folder: "",
  tags: [],
  body: "",
  createdAt: 1,
  updatedAt,
});

/** The rule as first written: drop the gone ids, then merge each sent script one by one. */
function byFolding(list: Script[], scripts: Script[], deleted: string[]): Script[] {
  const gone = new Set(deleted);
  if (scripts.length > 0) gone.add(TABLET_SAMPLE_ID);
  let out = list.filter((s) => !gone.has(s.id));
  for (const s of scripts) out = mergeNewer(out, s);
  return out;
}

describe("a desk's full sync on the reader's list", () => {
  test("gives the list merging one script at a time would give, on random lists", () => {
    let seed = 11;
    // A small fixed-seed sequence, so every run tries the same lists.
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = (n: number) => Math.floor(next() * n);
    for (let round = 0; round < 300; round++) {
      const ids = Array.from({ length: 12 }, (_, i) => (i === 0 ? TABLET_SAMPLE_ID : "s" + i));
      const list = ids.filter(() => next() < 0.5).map((id) => script(id, pick(5)));
      const sent = Array.from({ length: pick(10) }, () => script(ids[1 + pick(11)], pick(5)));
      const deleted = ids.filter(() => next() < 0.15);
      expect(syncedList(list, sent, deleted)).toEqual(byFolding(list, sent, deleted));
    }
  });

  test("keeps the same list when nothing changes, and takes 5,000 scripts in one pass", () => {
    const list = [script("a", 5)];
    expect(syncedList(list, [script("a", 4)], [])).toBe(list);
    const sent = Array.from({ length: 5000 }, (_, i) => script("n" + i, 1));
    const out = syncedList(list, sent, []);
    expect(out).toHaveLength(5001);
    expect(out[0].id).toBe("n4999");
  });
});
