import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { openExternal } from "../lib/platform";
import { readStored, writeStored } from "../lib/stored";

export interface AppUpdateOffer {
  version: string;
  url: string;
}

export interface UpdateSnooze {
  version: string;
  until: number;
}

export const UPDATE_SNOOZE_KEY = "norvela.updateSnooze";
export const UPDATE_CHECK_EVERY_MS = 60 * 60 * 1000;
export const SNOOZE_MS = 86_400_000;

/** Desktop updates are the host's, so the page's own check has nothing to offer. */
export async function checkForAppUpdate(): Promise<AppUpdateOffer | null> {
  return null;
}

function hiddenOn(path: string): boolean {
  return path.startsWith("/prompter/play") || path.startsWith("/app/live") || path.startsWith("/studio/");
}

function snoozed(offer: AppUpdateOffer, now: number): boolean {
  const s = readStored<UpdateSnooze | null>(UPDATE_SNOOZE_KEY, null);
  return !!s && s.version === offer.version && s.until > now;
}

export function UpdateNotice({ check = checkForAppUpdate }: { check?: () => Promise<AppUpdateOffer | null> }) {
  const { pathname } = useLocation();
  const [offer, setOffer] = useState<AppUpdateOffer | null>(null);
  const lastCheck = useRef<number | null>(null);
  const checkRef = useRef(check);
  checkRef.current = check;

  const maybeCheck = useCallback(() => {
    if (document.visibilityState !== "visible") return;
    const now = Date.now();
    if (lastCheck.current !== null && now - lastCheck.current < UPDATE_CHECK_EVERY_MS) return;
    lastCheck.current = now;
    checkRef
      .current()
      .then((answer) => setOffer(answer && !snoozed(answer, Date.now()) ? answer : null))
      .catch(() => {});
  }, []);

  useEffect(() => {
    maybeCheck();
    document.addEventListener("visibilitychange", maybeCheck);
    return () => document.removeEventListener("visibilitychange", maybeCheck);
  }, [maybeCheck]);

  if (!offer || hiddenOn(pathname)) return null;

  return (
    <div className="update-notice" role="status">
      <p>
        <b>Norvela {offer.version} is ready.</b> Download it, then tap the file to install. Your scripts are kept.
      </p>
      <div className="update-notice-actions">
        <button type="button" className="update-get" onClick={() => openExternal(offer.url)}>
          Get the update
        </button>
        <button
          type="button"
          className="update-later"
          aria-label="Not now"
          onClick={() => {
            writeStored<UpdateSnooze | null>(UPDATE_SNOOZE_KEY, { version: offer.version, until: Date.now() + SNOOZE_MS });
            setOffer(null);
          }}
        >
          Not now
        </button>
      </div>
    </div>
  );
}
