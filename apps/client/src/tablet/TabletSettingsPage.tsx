// The reader's settings: voice, pace, typeface and size, the keys of a remote,
// the voice pack, feedback, the account and the desk it is paired with.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { signOut, useAuth } from "../account/auth";
import { SignInForm } from "../account/SignInForm";
import { syncStatusText, useNotSyncedCount, useOutboxCount, useSyncStatus, useUnstoredCount } from "../account/sync";
import { FeedbackForm } from "../frame/FeedbackForm";
import { MicCheckRow } from "../lib/speech/MicCheckRow";
import { VoicePackCard } from "../lib/speech/VoicePackCard";
import { VOICE_PACK_IN_BUILD } from "../lib/speech/packBuild";
import { useHydrated } from "../lib/stored";
import { useFocusTrap } from "../lib/focusTrap";
import { usePairingView } from "./TabletShell";
import { DEFAULT_BUTTON_MAP, KEY_ACTIONS, KEY_ACTION_LABELS, readTabletSettings, useTabletSettings } from "./store";
import type { KeyAction, TabletSettings } from "./store";
import { LANGUAGES, PACES, accentsFor, captureKey, keyLabel, languagePatch, shownAccent, stepSize } from "./settingsModel";
import "./settings.css";

export { ACCENTS, KEY_ACTION_LABELS, LANGUAGES, keyLabel } from "./settingsModel";

export const VOICE_SETTINGS_NEED_PACK =
  "Language, accent, waiting when you pause and the microphone check come with voice tracking, which isn’t in this build. The prompter auto-scrolls at the pace below.";

export function TabletSettingsPage() {
  const hydrated = useHydrated();
  if (!hydrated) return null;
  return <SettingsPage />;
}

function SettingsPage() {
  const [settings, merge] = useTabletSettings();
  const [capturing, setCapturing] = useState<KeyAction | null>(null);
  const [lastKey, setLastKey] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const capturingRef = useRef(capturing);
  capturingRef.current = capturing;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      setLastKey(e.key);
      const result = captureKey(readTabletSettings(), capturingRef.current, e.key);
      if (!result.preventDefault) return;
      e.preventDefault();
      if (result.patch) merge(result.patch);
      capturingRef.current = result.capturing;
      setCapturing(result.capturing);
      // The key button keeps no focus, so the key's release cannot press it again.
      if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [merge]);

  const toggleCapture = (action: KeyAction) => setCapturing((cur) => (cur === action ? null : action));

  return (
    <main className="tb-screen tb-settings">
      <div className="tb-settings-head">
        <Link className="tb-back" to="/prompter">
          ‹ Scripts
        </Link>
        <h1 className="tb-title">Settings</h1>
      </div>
      <div className="tb-settings-cols">
        <div className="tb-settings-col">
          <section className="tb-card" aria-label="Voice">
            <h2 className="tb-card-h">VOICE</h2>
            {VOICE_PACK_IN_BUILD ? (
              <VoiceRows
                language={settings.language}
                accent={settings.accent}
                waitOnPause={settings.waitOnPause}
                merge={merge}
              />
            ) : (
              <p className="tb-card-text">{VOICE_SETTINGS_NEED_PACK}</p>
            )}
          </section>

          <section className="tb-card" aria-label="Auto-scroll pace">
            <h2 className="tb-card-h">AUTO-SCROLL PACE</h2>
            <div className="tb-seg tb-three" role="group" aria-label="Auto-scroll pace">
              {PACES.map((p) => (
                <button key={p} type="button" aria-pressed={settings.defaultWpm === p} onClick={() => merge({ defaultWpm: p })}>
                  {p + " wpm"}
                </button>
              ))}
            </div>
          </section>

          <section className="tb-card" aria-label="Default font and size">
            <h2 className="tb-card-h">DEFAULT FONT &amp; SIZE</h2>
            <div className="tb-fonts">
              <button
                type="button"
                className="tb-font-card"
                aria-pressed={settings.defaultFont === "atkinson"}
                onClick={() => merge({ defaultFont: "atkinson" })}
              >
                <span className="tb-font-sample" style={{ fontFamily: "var(--f-ui)" }}>
                  Aa glass
                </span>
                <span className="tb-font-name">Atkinson Hyperlegible</span>
              </button>
              <button
                type="button"
                className="tb-font-card"
                aria-pressed={settings.defaultFont === "dyslexic"}
                onClick={() => merge({ defaultFont: "dyslexic" })}
              >
                <span className="tb-font-sample" style={{ fontFamily: "var(--f-dyslexic)" }}>
                  Aa glass
                </span>
                <span className="tb-font-name">OpenDyslexic</span>
              </button>
            </div>
            <div className="tb-srow">
              <span>Size</span>
              <span className="tb-size">
                <button type="button" className="tb-size-btn" aria-label="Smaller" onClick={() => merge({ defaultSize: stepSize(settings.defaultSize, -1) })}>
                  −
                </button>
                <span className="tb-size-val">{settings.defaultSize}</span>
                <button type="button" className="tb-size-btn" aria-label="Larger" onClick={() => merge({ defaultSize: stepSize(settings.defaultSize, 1) })}>
                  +
                </button>
              </span>
            </div>
          </section>
        </div>

        <div className="tb-settings-col">
          <section className="tb-card" aria-label="Remote">
            <div className="tb-card-h tb-remote-h">
              <span>REMOTE</span>
              <span className="tb-remote-name">
                <span className={"status-dot " + (settings.remoteName ? "online" : "offline")} aria-hidden="true" />
                {settings.remoteName || "No remote yet · press any button"}
              </span>
            </div>
            {KEY_ACTIONS.map((action) => {
              const label = KEY_ACTION_LABELS[action];
              const on = capturing === action;
              return (
                <div className="tb-srow" key={action}>
                  <span>{label}</span>
                  <button
                    type="button"
                    className={"tb-key" + (on ? " is-capturing" : "")}
                    aria-label={"Remap " + label}
                    onClick={() => toggleCapture(action)}
                  >
                    {on ? "PRESS A BUTTON" : (settings.buttonMap[action] ?? []).map(keyLabel).join(" / ")}
                  </button>
                </div>
              );
            })}
            <div className="tb-srow tb-remote-actions">
              <button type="button" className="tb-btn-quiet" onClick={() => setCapturing("toggle")}>
                Remap a button
              </button>
              <button type="button" className="tb-btn-quiet" onClick={() => merge({ buttonMap: DEFAULT_BUTTON_MAP })}>
                Reset
              </button>
            </div>
            {lastKey !== null && <div className="tb-srow tb-last-key">{"Last button: " + keyLabel(lastKey)}</div>}
          </section>

          <VoicePackCard />

          <section className="tb-card" aria-label="Feedback">
            <h2 className="tb-card-h">EARLY ACCESS · FEEDBACK</h2>
            <p className="tb-card-text">Tell us what worked and what didn’t.</p>
            <FeedbackForm look="tablet" />
          </section>

          <AccountCard onSignIn={() => setSigningIn(true)} />

          <DesktopCard />
        </div>
      </div>

      {signingIn && <SignInDialog onClose={() => setSigningIn(false)} />}
    </main>
  );
}

/** Language, accent, waiting on pauses and the microphone check: only where voice tracking can run. */
function VoiceRows({
  language,
  accent,
  waitOnPause,
  merge,
}: {
  language: string;
  accent: string;
  waitOnPause: boolean;
  merge: (patch: Partial<TabletSettings>) => void;
}) {
  return (
    <>
      <label className="tb-srow">
        <span>Language</span>
        <select className="tb-select" aria-label="Language" value={language} onChange={(e) => merge(languagePatch(e.target.value))}>
          {LANGUAGES.map((l) => (
            <option key={l.tag} value={l.tag}>
              {l.name + " ›"}
            </option>
          ))}
        </select>
      </label>
      <label className="tb-srow">
        <span>Accent</span>
        <select
          className="tb-select"
          aria-label="Accent"
          value={shownAccent(language, accent)}
          onChange={(e) => merge({ accent: e.target.value })}
        >
          {accentsFor(language).map((a) => (
            <option key={a} value={a}>
              {a + " ›"}
            </option>
          ))}
        </select>
      </label>
      <div className="tb-srow">
        <div>
          <div>Wait when I pause</div>
          <div className="tb-srow-sub">Holds the line until you speak again</div>
        </div>
        <button
          type="button"
          role="switch"
          className="tb-toggle"
          aria-label="Wait when I pause"
          aria-checked={waitOnPause}
          onClick={() => merge({ waitOnPause: !waitOnPause })}
        >
          <span className="tb-toggle-knob" />
        </button>
      </div>
      <MicCheckRow />
    </>
  );
}

function SignInDialog({ onClose }: { onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog);
  return (
    <div
      className="tb-signin-scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={dialog} className="tb-signin-dialog" role="dialog" aria-modal="true" aria-label="Sign in">
        <SignInForm look="tablet" onDone={onClose} onCancel={onClose} />
      </div>
    </div>
  );
}

function AccountCard({ onSignIn }: { onSignIn: () => void }) {
  const auth = useAuth();
  const status = useSyncStatus();
  const pending = useOutboxCount();
  const notSynced = useNotSyncedCount();
  const unstored = useUnstoredCount();
  return (
    <section className="tb-card" aria-label="Account">
      <h2 className="tb-card-h">ACCOUNT</h2>
      {auth ? (
        <div className="tb-srow">
          <div className="tb-account">
            <div className="tb-account-email" title={auth.user.email}>
              {auth.user.email}
            </div>
            <div className="tb-srow-sub">{syncStatusText(status, pending, Date.now(), notSynced, unstored)}</div>
          </div>
          <button type="button" className="tb-btn-quiet" onClick={() => signOut()}>
            Sign out
          </button>
        </div>
      ) : (
        <div className="tb-srow">
          <div>
            <div>Not signed in</div>
            <div className="tb-srow-sub">Sign in to get your scripts from any device</div>
          </div>
          <button type="button" className="tb-btn-quiet" onClick={onSignIn}>
            Sign in
          </button>
        </div>
      )}
    </section>
  );
}

function DesktopCard() {
  const view = usePairingView();
  return (
    <section className="tb-card" aria-label="Desktop">
      <h2 className="tb-card-h">DESKTOP</h2>
      <div className="tb-srow">
        <span>{view.paired ? view.name : "Not paired"}</span>
        <Link className="tb-settings-link" to="/prompter/pair">
          {view.paired ? "Manage ›" : "Pair with desktop ›"}
        </Link>
      </div>
    </section>
  );
}
