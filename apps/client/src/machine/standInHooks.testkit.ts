// Set-up shared by the assistant's unit tests: the Claude stand-in for a whole
// test file, and fresh assistant and desk storage before each test.
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, beforeEach, vi } from "vitest";
import { DESK_KEYS } from "../desk/store";
import { writeStored } from "../lib/stored";
import { startStandIn, type StandIn } from "./claudeStandIn.testkit";
import { closeMachineStore } from "./store";

/**
 * Starts the stand-in before the file's tests, points the API base at it, empties
 * it after each test and stops it at the end. The returned object reads through
 * to the running stand-in.
 */
export function standInForFile(): StandIn {
  let current: StandIn | undefined;
  beforeAll(async () => {
    current = await startStandIn();
    vi.stubGlobal("__NORVELA_ANTHROPIC_BASE__", current.base);
  });
  afterAll(async () => {
    vi.unstubAllGlobals();
    await current?.close();
  });
  afterEach(() => current?.reset());
  return new Proxy({} as StandIn, {
    get(_target, key) {
      if (!current) throw new Error("the Claude stand-in is not running yet");
      const value: unknown = Reflect.get(current, key);
      return typeof value === "function" ? value.bind(current) : value;
    },
  });
}

/** A closed assistant database on an empty IndexedDB, empty local storage and no desk scripts, before each test. */
export function freshStorageEachTest(): void {
  beforeEach(async () => {
    await closeMachineStore();
    globalThis.indexedDB = new IDBFactory();
    localStorage.clear();
    writeStored(DESK_KEYS.scripts, []);
  });
}
