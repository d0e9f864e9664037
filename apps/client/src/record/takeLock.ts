// Which takes a page of this browser is recording now: the recording page holds a lock named
// for its take until the take is done, and the browser lets it go with the page, however that
// page ends. A take that is locked is still being filmed, so no other page recovers it.
import { useEffect, useState } from "react";
import { getTake, type Take } from "./studioDb";

const LOCK_PREFIX = "norvela-take:";
/** How often a view asks again whether an unfinished take is still being filmed somewhere. */
const LIVE_CHECK_MS = 2000;

/** The lock a recording page holds for its take. */
export function takeLockName(takeId: string): string {
  return LOCK_PREFIX + takeId;
}

function locks(): LockManager | null {
  return typeof navigator !== "undefined" && navigator.locks ? navigator.locks : null;
}

/**
 * Holds the take's lock until the returned function is called; resolves once it is held (at
 * once where the browser has no locks: the take then simply isn't marked).
 */
export async function holdTakeLock(takeId: string): Promise<() => void> {
  const manager = locks();
  if (!manager) return () => {};
  let release = () => {};
  const done = new Promise<void>((ok) => (release = ok));
  await new Promise<void>((held) => {
    manager
      .request(takeLockName(takeId), () => {
        held();
        return done;
      })
      .catch(() => held());
  });
  return release;
}

/** Whether a page of this browser is recording the take now. */
export async function takeIsLive(takeId: string): Promise<boolean> {
  const manager = locks();
  if (!manager) return false;
  try {
    const { held = [] } = await manager.query();
    return held.some((lock) => lock.name === takeLockName(takeId));
  } catch {
    return false;
  }
}

/** `takeIsLive` for a view of an unfinished take, asked again every few seconds. */
export function useTakeLive(take: Take): boolean {
  // Not known yet counts as live: Recover shows only once the take is known to be let go.
  const [live, setLive] = useState<boolean | null>(() => (locks() ? null : false));
  const unfinished = take.status === "recording";
  useEffect(() => {
    if (!unfinished || !locks()) return;
    setLive(null);
    let on = true;
    const check = () =>
      void takeIsLive(take.id)
        // A take whose page let go of it just after finishing it isn't left behind: the view is
        // only a moment from reading it ready.
        .then(async (now) => now || (await getTake(take.id).catch(() => undefined))?.status !== "recording")
        .then((now) => {
          if (on) setLive(now);
        });
    check();
    const timer = setInterval(check, LIVE_CHECK_MS);
    return () => {
      on = false;
      clearInterval(timer);
    };
  }, [take.id, unfinished]);
  return unfinished && live !== false;
}
