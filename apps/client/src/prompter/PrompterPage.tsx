// The reader's full-screen prompter for one script: the prompter view driven by
// the run, and over it the take's status, notices, the countdown, a control bar
// that hides itself while reading, and the microphone and leave dialogs.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent, type ReactNode } from "react";
import { Link, useBlocker, useLocation, useNavigate, useParams } from "react-router";
import { formatDuration, formatTimer, readSeconds } from "../lib/script";
import { DEFAULT_DEV_FLAGS, useDevFlags } from "../lib/platform";
import { downloadVoicePack, useVoicePackStatus, type VoicePackStatus } from "../lib/speech/voicePack";
import { releaseSharedAudioContext } from "../lib/speech/engine";
import { NO_PACK_IN_BUILD_TEXT, VOICE_PACK_IN_BUILD } from "../lib/speech/packBuild";
import { useFocusTrap } from "../lib/focusTrap";
import { useHydrated } from "../lib/stored";
import type { Script } from "../link/messages";
import { deviceWord, usePairingView, usePhoneWidth, type PairingView } from "../tablet/TabletShell";
import { mergeTabletSettings, readTabletSettings, useMicPermission, useTabletScripts, useTabletSettings } from "../tablet/store";
import { PROMPTER_ACTIONS } from "./actions";
import { PrompterView, prompterLook } from "./PrompterView";
import { followCrewPhase, usePrompterCommands, usePrompterKeys, usePrompterReports } from "./remote";
import { COUNTDOWN_MS, PrompterRun, type RunState } from "./run";
import { CrewDevicesSheet, setCrewFollower, useCameraCue, useCrewPrompter, usePrompterRecording } from "./takeHooks";
import { RecordingButtons, RecordingOverlays } from "./RecordingBar";
import { PageRestartedNote, useClaimPageRestarted } from "../frame/PageRestarted";
import "./reader.css";

const stop = (e: MouseEvent) => e.stopPropagation();

export function PrompterPage() {
  const { id = "" } = useParams();
  const hydrated = useHydrated();
  const [scripts] = useTabletScripts();
  if (!hydrated) return <div className="pr" />;
  const script = Array.isArray(scripts) ? scripts.find((s) => s.id === id) : undefined;
  if (!script) {
    return (
      <div className="tb-center">
        <h1 className="tb-center-title">This script isn't on this device yet.</h1>
        <p>If you just sent it from your desktop, it arrives as soon as the two are connected.</p>
        <Link className="tb-back" to="/prompter">
          ‹ Scripts
        </Link>
      </div>
    );
  }
  return <PrompterScreen key={script.id} script={script} />;
}

/** Redraws every `ms` while given, so the ring and the clock move. */
function useTicker(ms: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (ms === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(timer);
  }, [ms]);
  return now;
}

function shortTitle(title: string): string {
  const chars = Array.from(title);
  return chars.length > 28 ? chars.slice(0, 26).join("").toUpperCase() + "…" : title.toUpperCase();
}

export function PrompterScreen({ script }: { script: Script }) {
  const navigate = useNavigate();
  const location = useLocation();
  const phone = usePhoneWidth();
  const pairing = usePairingView();
  const [golive] = useState(() => new URLSearchParams(location.search).get("golive") === "1");
  const [storedFlags] = useDevFlags();
  // A damaged or missing record means no developer engines.
  const flags = storedFlags && typeof storedFlags === "object" ? storedFlags : DEFAULT_DEV_FLAGS;
  const [run] = useState(
    () =>
      new PrompterRun(
        { id: script.id, title: script.title, body: script.body },
        {
          settings: readTabletSettings(),
          phone,
          golive,
          // Known from the first frame, so a build without voice never shows Voice chosen.
          env: { flags: { webSpeech: !!flags.webSpeech, simulatedVoice: !!flags.simulatedVoice } },
        },
      ),
  );
  const state = useSyncExternalStore(run.subscribe, run.getSnapshot, run.getSnapshot);
  const pack = useVoicePackStatus();
  const [settings] = useTabletSettings();
  const [micPermission] = useMicPermission();

  useEffect(() => {
    run.activate();
    return () => {
      run.deactivate();
      // The next take opens it again; kept open, its sound pipeline outlives the screen.
      releaseSharedAudioContext();
    };
  }, [run]);

  useEffect(() => {
    run.setScript({ id: script.id, title: script.title, body: script.body });
  }, [run, script.id, script.title, script.body]);

  useEffect(() => {
    run.setEnvironment({
      flags: { webSpeech: !!flags.webSpeech, simulatedVoice: !!flags.simulatedVoice },
      packStatus: pack.status,
      waitOnPause: settings.waitOnPause !== false,
      language: settings.language,
    });
  }, [run, flags.webSpeech, flags.simulatedVoice, pack.status, settings.waitOnPause, settings.language]);

  // Started from the address: clean it, then start at once.
  useEffect(() => {
    if (!golive) return;
    navigate("/prompter/play/" + encodeURIComponent(script.id), { replace: true });
    run.start();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // What the reader changed here becomes the next screen's start.
  useEffect(() => {
    mergeTabletSettings({
      [phone ? "phoneSize" : "defaultSize"]: state.size,
      widthPct: state.width,
      mirror: state.mirror,
      flip: state.flip,
      // Auto forced by a build without voice is not the reader's choice.
      ...(run.voiceAvailable ? { mode: state.mode } : {}),
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.size, state.width, state.mirror, state.flip, state.mode]);

  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const go = useMemo(() => (path: string) => navigateRef.current(path), []);
  usePrompterCommands(run, go);
  usePrompterKeys(run);
  usePrompterReports(run);
  useEffect(() => {
    setCrewFollower({ follow: (phase) => followCrewPhase(run, phase) });
    return () => setCrewFollower(null);
  }, [run]);

  const recording = usePrompterRecording({ phase: state.phase, cursor: state.cursor, script, onScreenLost: () => run.end() });
  const running = state.phase === "countdown" || state.phase === "live" || state.phase === "paused";
  const cue = useCameraCue(run.tokens, state.cursor, running);
  const [screenGuide, setScreenGuide] = useState(false);
  const [devicesOpen, setDevicesOpen] = useState(false);
  useCrewPrompter(script, state.phase, recording);

  // Leave guard: a move elsewhere in the app mid-take asks first; closing the page asks the browser.
  const guarded = state.phase === "countdown" || state.phase === "live";
  const guardedRef = useRef(guarded);
  guardedRef.current = guarded;
  const blocker = useBlocker(
    ({ currentLocation, nextLocation }) => guardedRef.current && currentLocation.pathname !== nextLocation.pathname,
  );
  useEffect(() => {
    if (!guarded) return;
    const ask = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [guarded]);

  const now = useTicker(state.phase === "countdown" ? 50 : state.phase === "live" ? 250 : null);
  const leaving = blocker.state === "blocked";
  const leaveDialog = useRef<HTMLDivElement>(null);
  useFocusTrap(leaveDialog, leaving);
  const dialogOpen = state.dialog !== null || leaving;
  const counting = state.phase === "countdown";
  const elapsed = run.elapsedMs(Math.max(now, Date.now()));

  const textOpacity = (state.dialog === "mic" ? 0.2 : counting ? 0.22 : 1) * (cue.on ? 1 : 0.05);
  const viewClass = [cue.active ? "crew" : "", cue.warn ? "crew-warn" : ""].filter(Boolean).join(" ") || undefined;
  const tokensTotal = run.tokens.length;
  const progress = tokensTotal === 0 ? 0 : Math.round((state.cursor / tokensTotal) * 100);
  const barHidden = state.phase === "live" && !state.controls;
  const showTop = (state.phase === "idle" || state.phase === "paused" || state.phase === "ended") && !dialogOpen;
  const restarted = useClaimPageRestarted();
  const showBanner =
    state.notice !== null &&
    !counting &&
    !dialogOpen &&
    // Voice refused mid-take (the desk asked for it) says why at once, controls shown or not.
    (state.phase === "idle" || state.phase === "paused" || state.controls || state.notice === "no-engine");

  return (
    <div className="tb-screen">
      <PrompterView
        paragraphs={run.paragraphs}
        cursor={state.cursor}
        look={prompterLook(phone, state.size, state.width, state.font)}
        mirror={state.mirror}
        flip={state.flip}
        textOpacity={textOpacity}
        showGuide={!counting && !dialogOpen && cue.on}
        showFade={running}
        className={viewClass}
        onTap={() => run.tapText()}
      >
        {running && !counting ? (
          <>
            <div className="tb-progress">
              <div className="tb-progress-fill" style={{ width: progress + "%" }} />
            </div>
            <div className="tb-status">
              <ModePill state={state} />
              <span className="tb-elapsed">{formatTimer(elapsed)}</span>
              {state.mirror ? <span className="pill pill-offline">MIRROR</span> : null}
            </div>
            <LinkNote view={pairing} />
          </>
        ) : null}
      </PrompterView>

      {cue.note && !counting ? <div className="tb-crew-note">{cue.note}</div> : null}
      {cue.warn ? <span className="pill pill-reconnecting tb-crew-change">CAMERA CHANGE</span> : null}

      {showTop ? (
        <div className={state.phase === "paused" ? "tb-top paused" : "tb-top"}>
          <Link className="tb-back" to="/prompter">
            ‹ Scripts
          </Link>
          {!phone ? (
            <span className="tb-top-title">
              {shortTitle(script.title)} · {formatDuration(readSeconds(run.wordCount, state.wpm))}
            </span>
          ) : null}
          <span className="tb-top-right">
            {pairing.paired ? (
              <>
                <span
                  className={
                    "status-dot " +
                    (pairing.state === "connected" ? "online" : pairing.state === "reconnecting" ? "reconnecting" : "offline")
                  }
                />
                <span>{pairing.name}</span>
              </>
            ) : (
              <Link to="/prompter/pair">Not paired</Link>
            )}
          </span>
        </div>
      ) : null}


      {counting ? <Countdown run={run} state={state} now={Math.max(now, Date.now())} /> : null}

      {state.phase === "live" && !state.controls ? <div className="tb-hint">TAP FOR CONTROLS</div> : null}

      {!counting && !dialogOpen ? (
        <>
          <div className={barHidden ? "tb-bottom-fade" : "tb-bottom-fade shown"} />
          <div className={barHidden ? "tb-bar hidden" : "tb-bar"} onClick={stop} aria-hidden={barHidden || undefined}>
            <div className="tb-seg" role="group" aria-label="Mode">
              <button
                type="button"
                aria-pressed={state.mode === "voice"}
                aria-disabled={run.voiceAvailable ? undefined : true}
                title={run.voiceAvailable ? undefined : "Voice tracking isn’t in this build"}
                className={micPermission === "denied" || !run.voiceAvailable ? "struck" : undefined}
                onClick={() => void run.chooseVoice()}
              >
                Voice
              </button>
              <button type="button" aria-pressed={state.mode === "auto"} onClick={() => run.setMode("auto")}>
                Auto
              </button>
            </div>
            <RecordingButtons
              recording={recording}
              phase={state.phase}
              onScreenGuide={() => setScreenGuide(true)}
              onDevices={() => setDevicesOpen(true)}
            />
            <span className="tb-div" />
            {state.mode === "auto" ? (
              <>
                <div className="tb-group">
                  <button type="button" aria-label="Slower" onClick={() => PROMPTER_ACTIONS.slower(run)}>
                    −
                  </button>
                  <span className="tb-val">{state.wpm} wpm</span>
                  <button type="button" aria-label="Faster" onClick={() => PROMPTER_ACTIONS.faster(run)}>
                    +
                  </button>
                </div>
                <span className="tb-div" />
              </>
            ) : null}
            <div className="tb-group">
              <button type="button" aria-label="Smaller text" onClick={() => PROMPTER_ACTIONS.smaller(run)}>
                A−
              </button>
              <span className="tb-val">{state.size}</span>
              <button type="button" aria-label="Larger text" onClick={() => PROMPTER_ACTIONS.larger(run)}>
                A+
              </button>
            </div>
            <span className="tb-div" />
            <SetButton className="tb-set wide-only" label="WIDTH" value={state.width + "%"} onClick={() => PROMPTER_ACTIONS.width(run)} />
            <SetButton
              className="tb-set"
              label="FONT"
              value={state.font === "dyslexic" ? "OpenDyslexic" : "Atkinson"}
              onClick={() => PROMPTER_ACTIONS.font(run)}
            />
            <SetButton className="tb-set" label="MIRROR" value={state.mirror ? "On" : "Off"} onClick={() => PROMPTER_ACTIONS.mirror(run)} />
            <SetButton className="tb-set" label="FLIP" value={state.flip ? "On" : "Off"} onClick={() => PROMPTER_ACTIONS.flip(run)} />
            <RunButtons run={run} phase={state.phase} />
          </div>
        </>
      ) : null}

      <RecordingOverlays
        recording={recording}
        scriptId={script.id}
        phase={state.phase}
        dialogOpen={dialogOpen || devicesOpen}
        guideOpen={screenGuide}
        onGuideClose={() => setScreenGuide(false)}
        notices={
          <>
            {restarted && !counting && !dialogOpen ? <PageRestartedNote inline /> : null}
            {showBanner ? <NoticeBanner run={run} state={state} pack={pack} elapsed={elapsed} /> : null}
          </>
        }
      />
      {devicesOpen ? <CrewDevicesSheet recording={recording.armed} onClose={() => setDevicesOpen(false)} /> : null}

      {state.dialog === "mic" ? (
        <div className="tb-scrim">
          <MicPermissionDialog onAllow={() => void run.allowMicrophone()} onAuto={() => run.useAutoInstead()} />
        </div>
      ) : null}

      {leaving ? (
        <div className="tb-scrim tb-scrim-dark">
          <div ref={leaveDialog} className="tb-modal" role="alertdialog" aria-label="Leave this take?" onClick={stop}>
            <h2 className="tb-modal-title">Leave this take?</h2>
            <p>Your place is saved, so you can come back and carry on from ¶{run.paragraph + 1}.</p>
            <div className="tb-modal-actions">
              <button type="button" className="tb-plain-btn" onClick={() => blocker.reset?.()}>
                Keep going
              </button>
              <button
                type="button"
                className="tb-plain-btn light"
                onClick={() => {
                  run.pause();
                  blocker.proceed?.();
                }}
              >
                Leave
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function SetButton({ className, label, value, onClick }: { className: string; label: string; value: string; onClick: () => void }) {
  return (
    <button type="button" className={className} onClick={onClick}>
      <span className="tb-set-label">{label}</span>
      <span className="tb-set-value">{value}</span>
    </button>
  );
}

function RunButtons({ run, phase }: { run: PrompterRun; phase: RunState["phase"] }) {
  if (phase === "idle" || phase === "ended") {
    return (
      <button type="button" className="tb-live-btn" onClick={() => run.start()}>
        <span className="tb-live-dot" />
        Start
      </button>
    );
  }
  if (phase === "live") {
    return (
      <span className="tb-run-btns">
        <button type="button" className="tb-plain-btn" onClick={() => PROMPTER_ACTIONS.end(run)}>
          End take
        </button>
        <button type="button" className="tb-plain-btn light" onClick={() => run.pause()}>
          Pause
        </button>
      </span>
    );
  }
  if (phase === "paused") {
    return (
      <span className="tb-run-btns">
        <button type="button" className="tb-plain-btn" onClick={() => PROMPTER_ACTIONS.end(run)}>
          End take
        </button>
        <button type="button" className="tb-live-btn" onClick={() => run.resume()}>
          <span className="tb-live-dot" />
          Resume
        </button>
      </span>
    );
  }
  return null;
}

function ModePill({ state }: { state: RunState }) {
  const paused = state.phase === "paused";
  if (state.health?.health === "assist") {
    return (
      <span className="pill pill-reconnecting" role="status">
        <span className="dot" />
        {(state.health.reason === "mic" ? "MIC LOST" : "VOICE LOST") + " · AUTO " + state.assistWpm + " WPM"}
      </span>
    );
  }
  if (state.mode === "voice") {
    return (
      <span className={paused ? "pill pill-listening still" : "pill pill-listening"}>
        <span className="dot" />
        {paused ? "PAUSED" : "LISTENING"}
      </span>
    );
  }
  return (
    <span className="pill pill-auto">
      <span className="dot" />
      {paused ? "PAUSED" : "AUTO · " + state.wpm + " WPM"}
    </span>
  );
}

function LinkNote({ view }: { view: PairingView }) {
  if (!view.paired) return null;
  if (view.state === "reconnecting") {
    return (
      <div className="tb-link-note">
        <span className="pill pill-reconnecting">
          <span className="dot" />
          DESKTOP · RECONNECTING
        </span>
        <span>Keep going. Prompter runs on this {deviceWord()}.</span>
      </div>
    );
  }
  if (view.state === "connected" && view.backInSync && view.backInSync.downMs > 3500) {
    return (
      <div className="tb-link-note">
        <span className="pill pill-sync">
          <span className="dot" />
          BACK IN SYNC
        </span>
        <span>Offline for {Math.round(view.backInSync.downMs / 1000)}s. Nothing missed.</span>
      </div>
    );
  }
  return null;
}

function NoticeBanner({ run, state, pack, elapsed }: { run: PrompterRun; state: RunState; pack: VoicePackStatus; elapsed: number }) {
  let lead: string;
  let rest: string;
  let button: ReactNode = null;
  switch (state.notice) {
    case "recovered":
      lead = "Picked up where you left off:";
      rest = " ¶" + (run.paragraph + 1) + " · " + formatTimer(elapsed) + ".";
      button = (
        <button type="button" onClick={() => run.startOver()}>
          Start over
        </button>
      );
      break;
    case "mic-denied":
      lead = "Microphone is off,";
      rest = " so Norvela will auto-scroll at " + state.wpm + " wpm.";
      button = (
        <button type="button" onClick={() => void run.chooseVoice()}>
          {deviceWord() === "iPad" ? "Open iPad Settings" : "Allow microphone"}
        </button>
      );
      break;
    case "engine-failed":
      lead = "Voice tracking couldn't start";
      rest = (state.engineFailure ? " (" + state.engineFailure + ")" : "") + ", so Norvela is auto-scrolling at " + state.wpm + " wpm.";
      button = (
        <button type="button" onClick={() => run.clearNotice()}>
          OK
        </button>
      );
      break;
    default:
      if (pack.status === "downloading") {
        lead = "Downloading the voice pack…";
        const pct = pack.total > 0 ? Math.round((pack.done / pack.total) * 100) : 0;
        rest = " " + pct + "%. Auto-scroll at " + state.wpm + " wpm until it's ready.";
      } else if (pack.status === "installed") {
        lead = "Voice pack ready.";
        rest = " Choose Voice and press Start.";
        button = (
          <button type="button" onClick={() => run.clearNotice()}>
            OK
          </button>
        );
      } else if (!VOICE_PACK_IN_BUILD) {
        // Nothing to download in this build: one message, and the pace it scrolls at instead.
        const comma = NO_PACK_IN_BUILD_TEXT.indexOf(",") + 1;
        lead = NO_PACK_IN_BUILD_TEXT.slice(0, comma);
        rest = NO_PACK_IN_BUILD_TEXT.slice(comma) + " Auto-scroll at " + state.wpm + " wpm.";
        button = (
          <button type="button" onClick={() => run.clearNotice()}>
            OK
          </button>
        );
      } else {
        lead = "Voice tracking needs the free voice pack";
        const size =
          pack.status === "missing" && pack.totalBytes ? " (" + Math.round(pack.totalBytes / 1_000_000) + " MB, one time)" : "";
        rest = size + ". Auto-scroll at " + state.wpm + " wpm for now.";
        button = (
          <button type="button" onClick={() => void downloadVoicePack().catch(() => {})}>
            Download
          </button>
        );
      }
  }
  return (
    <div className="tb-banner" role="status" onClick={stop}>
      <span className="tb-banner-text">
        <b>{lead}</b>
        {rest}
      </span>
      {button}
    </div>
  );
}

function Countdown({ run, state, now }: { run: PrompterRun; state: RunState; now: number }) {
  const remaining = Math.max(0, COUNTDOWN_MS - (now - state.countdownStart));
  const pct = (remaining / COUNTDOWN_MS) * 100;
  const number = Math.max(1, Math.ceil(remaining / 1000));
  return (
    <div className="tb-count" onClick={() => run.goLive()}>
      <div
        className="tb-ring"
        style={{ background: `conic-gradient(var(--tally) 0% ${pct}%, rgba(255,255,255,0.1) ${pct}% 100%)` }}
      >
        <div className="tb-ring-disc">
          <span className="tb-count-num">{number}</span>
        </div>
      </div>
      <div className="tb-count-cap">
        {state.mode === "voice" ? "VOICE TRACKING STARTS ON YOUR FIRST WORD" : "AUTO-SCROLL STARTS AT " + state.wpm + " WPM"}
      </div>
    </div>
  );
}

export function MicPermissionDialog({ onAllow, onAuto }: { onAllow: () => void; onAuto: () => void }) {
  const word = deviceWord();
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog);
  return (
    <div ref={dialog} className="tb-modal tb-mic" role="dialog" aria-label="Microphone permission" onClick={stop}>
      <div className="tb-mic-ring">
        <span className="tb-mic-dot" />
      </div>
      <h2 className="tb-modal-title">Norvela needs to hear you so it can follow you.</h2>
      <ol className="tb-mic-lines">
        <li>
          <span className="tb-num">01</span>
          <span>Speech is matched to your script on this {word}.</span>
        </li>
        <li>
          <span className="tb-num">02</span>
          <span>Nothing is uploaded, and nothing is saved unless you turn on Record.</span>
        </li>
        <li>
          <span className="tb-num">03</span>
          <span>The mic is only on while the prompter is live.</span>
        </li>
      </ol>
      <div className="tb-modal-actions">
        <button type="button" className="tb-live-btn" onClick={onAllow}>
          Allow microphone
        </button>
        <button type="button" className="tb-plain-btn" onClick={onAuto}>
          Use auto-scroll instead
        </button>
      </div>
    </div>
  );
}
