// JSON values in local storage behind an in-memory cache, with per-key
// subscribers and other windows' "storage" events.
import { useCallback, useSyncExternalStore } from "react";

const ABSENT: unique symbol = Symbol("norvela.absent");
type Entry = unknown; // a value or ABSENT

const cache = new Map<string, Entry>();
const subscribers = new Map<string, Set<() => void>>();

export type Updater<T> = (current: T) => T;

/** Where a failed save is reported: the page's error reporter, once the page installs it. */
export type StoredErrorSink = (error: Error, where: string) => void;

/** Failures kept while no sink is installed, so the first moments of a page are not lost. */
export const HELD_ERRORS_MAX = 10;

let sink: StoredErrorSink | null = null;
const held: Error[] = [];

/** Installs the sink (or removes it with null); errors kept so far go to it at once, oldest first. */
export function setStoredErrorSink(next: StoredErrorSink | null): void {
  sink = next;
  if (!sink) return;
  for (const error of held.splice(0)) sink(error, "storage");
}

/** Sends a storage failure of this page (a refused save elsewhere, too) to the sink, or keeps it until there is one. */
export function storageFailed(error: Error): void {
  if (sink) sink(error, "storage");
  else if (held.length < HELD_ERRORS_MAX) held.push(error);
}

function hasWindow(): boolean {
  return typeof window !== "undefined";
}

function cachedRead(key: string, fallback: unknown): Entry {
  if (cache.has(key)) return cache.get(key);
  let value: unknown = fallback;
  try {
    const text = window.localStorage.getItem(key);
    if (text !== null) value = JSON.parse(text);
  } catch {
    value = fallback;
  }
  cache.set(key, value);
  return value;
}

function notify(key: string): void {
  const set = subscribers.get(key);
  if (!set) return;
  // Copy so a callback that unsubscribes does not disturb the walk.
  for (const cb of [...set]) cb();
}

/** Follows one key's changes in this page and in the page's other windows; returns the unsubscribe. */
export function subscribeStored(key: string, cb: () => void): () => void {
  let set = subscribers.get(key);
  if (!set) {
    set = new Set();
    subscribers.set(key, set);
  }
  set.add(cb);
  return () => {
    set.delete(cb);
  };
}

export function readStored<T>(key: string, fallback: T): T {
  if (!hasWindow()) return fallback;
  const entry = cachedRead(key, fallback);
  return entry === ABSENT ? fallback : (entry as T);
}

export function writeStored<T>(key: string, valueOrUpdater: T | Updater<T>, fallback?: T): T {
  const current = (hasWindow() ? readStored(key, fallback) : fallback) as T;
  const next = typeof valueOrUpdater === "function" ? (valueOrUpdater as Updater<T>)(current) : valueOrUpdater;
  if (!hasWindow()) return next;
  cache.set(key, next);
  try {
    if (next === undefined) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, JSON.stringify(next));
  } catch (error) {
    // The page keeps working on the cached value, but the loss on reload must not pass silently.
    storageFailed(
      new Error(`Could not save "${key}" on this device: ${error instanceof Error ? error.message : String(error)}`),
    );
  }
  notify(key);
  return next;
}

export function useStored<T>(key: string, fallback: T): [T, (valueOrUpdater: T | Updater<T>) => T] {
  const sub = useCallback((cb: () => void) => subscribeStored(key, cb), [key]);
  // Snapshots are the raw cache entries, so a fresh fallback object never looks like a change.
  const entry = useSyncExternalStore(
    sub,
    () => cachedRead(key, fallback),
    () => ABSENT,
  );
  const value = entry === ABSENT ? fallback : (entry as T);
  const set = useCallback(
    (valueOrUpdater: T | Updater<T>) => writeStored(key, valueOrUpdater, fallback),
    [key, fallback],
  );
  return [value, set];
}

const noSubscribe = () => () => {};

export function useHydrated(): boolean {
  return useSyncExternalStore(
    noSubscribe,
    () => true,
    () => false,
  );
}

let otherPage: StorageEvent | null = null;

/** True while subscribers are told of a write another page of the profile made. */
export function isOtherPageWrite(): boolean {
  return otherPage !== null;
}

/**
 * While subscribers are told of another page's write: the text it wrote and the text the
 * key held before (null where absent). The event carries them as written: the key itself may
 * already read otherwise, by a later write of either page.
 */
export function otherPageTexts(): { text: string | null; before: string | null } | null {
  return otherPage && { text: otherPage.newValue, before: otherPage.oldValue };
}

function onStorage(event: StorageEvent): void {
  const key = event.key;
  if (key === null) return; // a whole-storage clear elsewhere: leave this page as it is
  if (!subscribers.has(key)) {
    cache.delete(key);
    return;
  }
  if (event.newValue === null) {
    cache.set(key, ABSENT);
  } else {
    try {
      cache.set(key, JSON.parse(event.newValue));
    } catch {
      cache.delete(key);
    }
  }
  otherPage = event;
  try {
    notify(key);
  } finally {
    otherPage = null;
  }
}

if (hasWindow()) window.addEventListener("storage", onStorage);
