import { expect, test, vi } from "vitest";
import { Autosaver, type Timers } from "./autosave";

test("holds an edit as unsaved while it waits, while it is being saved and after a failed save, until one succeeds", async () => {
  const fire: (() => void)[] = [];
  const timers: Timers = { set: (fn) => fire.push(fn), clear: () => {} };
  let finish!: (ok: boolean) => void;
  const save = vi.fn(
    () => new Promise<void>((ok, fail) => (finish = (good) => (good ? ok() : fail(new Error("full"))))),
  );
  const results: unknown[] = [];
  const saver = new Autosaver<string>(save, (err) => results.push(err), timers);
  expect(saver.holdsUnsaved).toBe(false);
  saver.change("a");
  expect(saver.holdsUnsaved).toBe(true);
  const first = saver.flush();
  expect(saver.hasPending).toBe(false);
  expect(saver.holdsUnsaved).toBe(true);
  finish(false);
  await first;
  expect(saver.holdsUnsaved).toBe(true);
  const second = saver.flush();
  finish(true);
  await second;
  expect(saver.holdsUnsaved).toBe(false);
  expect(results.map((r) => (r instanceof Error ? r.message : r))).toEqual(["full", null]);
});
