// The desk's live remote: a mirror of what the reader shows, built from its
// state reports, with the controls that steer its prompter.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { formatDuration, formatTimer, previewWords, splitParagraphs, tokenizeScript } from "../lib/script";
import { NO_PACK_IN_BUILD_TEXT } from "../lib/speech/packBuild";
import { useHydrated } from "../lib/stored";
import { DESK_MIRROR_LOOK, PrompterView } from "../prompter/PrompterView";
import type { LinkPeer, PeerState } from "../link/bus";
import {
  deviceView,
  getDeskLink,
  sendCommand,
  useCurrentDevice,
  useDeskDeviceList,
  useDeskLinkState,
  useTabletStates,
} from "./link";
import type { PairedDevice } from "../link/device";
import { BackInSyncToast } from "./goLive";
import { REMOTE_SIZE_MAX, REMOTE_SIZE_MIN, REMOTE_WPM_MAX, REMOTE_WPM_MIN, type PrompterState } from "../link/messages";
import "./link.css";

export { BackInSyncToast, useGoLive } from "./goLive";

export const LIVE_TICK_MS = 250;
const WPM_STEP = 5;
const SIZE_STEP = 2;

/** Share of a paragraph read at a cursor: its tokens from `first`, `length` of them. */
export function paragraphProgress(first: number, length: number, cursor: number): number {
  if (length <= 0) return 0;
  return Math.min(length, Math.max(0, cursor - first)) / length;
}

export function percentRead(cursor: number, totalTokens: number): number {
  return totalTokens > 0 ? Math.round((cursor / totalTokens) * 100) : 0;
}

/** Elapsed time as shown: a live take's clock keeps running from its last report while the link is down. */
export function shownElapsed(state: PrompterState, connected: boolean, arrivedAt: number, now: number): number {
  if (state.phase === "live" && !connected) return state.elapsedMs + Math.max(0, now - arrivedAt);
  return state.elapsedMs;
}

export function nextSize(fontSize: number, dir: 1 | -1): number {
  const v = fontSize + dir * SIZE_STEP;
  return dir > 0 ? Math.min(REMOTE_SIZE_MAX, v) : Math.max(REMOTE_SIZE_MIN, v);
}

export function secondsText(seconds: number): string {
  return seconds + " second" + (seconds === 1 ? "" : "s");
}

interface Kept {
  state: PrompterState;
  at: number;
}

export function LiveRemotePage() {
  const hydrated = useHydrated();
  if (!hydrated) return <div className="dk-live" />;
  return <LiveRemote />;
}

function LiveRemote() {
  const navigate = useNavigate();
  const { search } = useLocation();
  // Read once: the page follows one device for its whole life.
  const [param] = useState(() => new URLSearchParams(search).get("device"));
  const devices = useDeskDeviceList();
  const current = useCurrentDevice();
  const { peers } = useDeskLinkState();
  const states = useTabletStates();
  const [now, setNow] = useState(() => Date.now());
  const [kept, setKept] = useState<Kept | null>(null);
  const [active, setActive] = useState(false);

  useEffect(() => {
    getDeskLink();
    const timer = setInterval(() => setNow(Date.now()), LIVE_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  const device: PairedDevice | null = param ? (devices.find((d) => d.id === param) ?? null) : current.device;
  const latest = device ? states[device.id] : undefined;

  // Each report that arrives: keep it, and leave for the editor when a take that was seen running ends.
  useEffect(() => {
    if (!latest) return;
    setKept({ state: latest, at: Date.now() });
    if (latest.phase !== "ended") setActive(true);
    else if (active) navigate("/app/script/" + encodeURIComponent(latest.scriptId));
    // Only a new report counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [latest]);

  if (!device) {
    return (
      <div className="dk-live dk-live-center">
        <p>No paired device.</p>
        <button type="button" className="btn btn-primary" onClick={() => navigate("/app?pair=1")}>
          Pair a tablet
        </button>
      </div>
    );
  }

  const view = deviceView(device, peers);
  const state = latest ?? kept?.state ?? null;
  if (!state) {
    return (
      <div className="dk-live dk-live-center">
        <span className="pill pill-auto">
          <span className="dot" />
          {"WAITING FOR " + device.name.toUpperCase()}
        </span>
        <h1 className="dk-live-heading">{"Opening the prompter on " + device.name + "…"}</h1>
        <p className="dk-live-text">Keep Norvela open on the tablet. It starts on its own; there's no need to touch it.</p>
        <button type="button" className="btn btn-secondary" onClick={() => navigate("/app")}>
          Back to library
        </button>
      </div>
    );
  }

  const connected = view.state === "connected";
  const arrivedAt = kept?.at ?? now;
  return (
    <div className="dk-live">
      <TopBar device={device} state={state} linkState={view.state === "none" ? "offline" : view.state} elapsed={shownElapsed(state, connected, arrivedAt, now)} />
      {connected ? (
        <MainView device={device} state={state} />
      ) : (
        <ReconnectView device={device} peer={view.peer} state={state} keptAt={kept?.at ?? null} now={now} />
      )}
    </div>
  );
}

function phasePill(state: PrompterState, linkState: PeerState) {
  if (linkState !== "connected")
    return (
      <span className="pill pill-reconnecting">
        <span className="dot" />
        RECONNECTING
      </span>
    );
  if (state.phase === "live")
    return (
      <span className="pill pill-live">
        <span className="dot" />
        LIVE
      </span>
    );
  const word = state.phase === "countdown" ? "COUNTDOWN" : state.phase === "paused" ? "PAUSED" : "READY";
  return <span className="pill pill-auto">{word}</span>;
}

function TopBar({ device, state, linkState, elapsed }: { device: PairedDevice; state: PrompterState; linkState: PeerState; elapsed: number }) {
  const connected = linkState === "connected";
  return (
    <div className="dk-live-top">
      {phasePill(state, linkState)}
      <span className="dk-live-who">
        <b>{device.name}</b>
        {" · " + state.title}
      </span>
      <span className={"dk-live-clock" + (connected ? "" : " is-muted")}>
        {formatTimer(elapsed) + " / " + formatDuration(state.readSeconds)}
      </span>
      {connected && (
        <button type="button" className="btn btn-live btn-sm" onClick={() => sendCommand(device.id, { action: "end" })}>
          End take
        </button>
      )}
    </div>
  );
}

function ReconnectView({
  device,
  peer,
  state,
  keptAt,
  now,
}: {
  device: PairedDevice;
  peer: LinkPeer | null;
  state: PrompterState;
  keptAt: number | null;
  now: number;
}) {
  const since = peer?.downSince ?? keptAt ?? now;
  const seconds = Math.round((now - since) / 1000);
  const listening = state.mode === "voice" && (state.phase === "live" || state.phase === "countdown");
  const attempt = peer ? Math.max(1, peer.attempt) : 1;
  return (
    <div className="dk-live-reconnect">
      <h1 className="dk-live-heading">Your take is safe.</h1>
      <p className="dk-live-text">
        {device.name +
          " dropped off the network " +
          secondsText(seconds) +
          " ago. It's still prompting" +
          (listening ? " and still listening" : "") +
          ". The script lives on the tablet, so nothing on screen will stop. Remote control comes back when the link does."}
      </p>
      <ul className="dk-live-checks">
        <li>
          <span className="dk-live-tick">✓</span> Prompter running on tablet{" "}
          <span className="dk-live-sub">{"last seen at ¶" + (state.paragraph + 1)}</span>
        </li>
        <li>
          <span className="dk-live-tick">✓</span> Script saved on both devices
        </li>
        <li>
          <span className="dk-live-spinner" aria-hidden="true" /> {"Looking for " + device.name + " on Wi-Fi and Bluetooth"}{" "}
          <span className="dk-live-sub">{"attempt " + attempt}</span>
        </li>
      </ul>
      <button type="button" className="btn btn-primary" onClick={() => getDeskLink().retryNow()}>
        Try now
      </button>
      <p className="dk-live-text dk-live-quiet">No need to touch the tablet. Keep talking.</p>
    </div>
  );
}

function MainView({ device, state }: { device: PairedDevice; state: PrompterState }) {
  const tokens = useMemo(() => tokenizeScript(state.body), [state.body]);
  const paragraphs = useMemo(() => splitParagraphs(state.body), [state.body]);
  const count = paragraphs.length || state.paragraphs || 0;
  const current = state.paragraph;
  const [wpm, setWpm] = useState(state.wpm);
  useEffect(() => setWpm(state.wpm), [state.wpm]);
  const send = (cmd: Parameters<typeof sendCommand>[1]) => sendCommand(device.id, cmd);
  const running = state.phase === "live" || state.phase === "countdown";
  // Voice asked of a reader that can't follow one: it refuses, and the desk says why at once.
  const [voiceAsked, setVoiceAsked] = useState(false);
  const voiceRefused = voiceAsked && state.voiceAvailable === false;

  return (
    <div className="dk-live-main">
      <aside className="dk-live-list">
        <div className="mono-label">PARAGRAPHS · CLICK TO JUMP</div>
        {paragraphs.map((p, i) => {
          const para = tokens.paragraphs[i] ?? [];
          const progress = paragraphProgress(para[0]?.i ?? 0, para.length, state.cursor);
          const cls = "dk-live-para" + (i === current ? " is-current" : progress >= 1 ? " is-done" : "");
          return (
            <button
              type="button"
              key={i}
              className={cls}
              aria-current={i === current ? "true" : undefined}
              onClick={() => send({ action: "jump", paragraph: i })}
            >
              <span className="dk-live-para-num">{"¶" + (i + 1)}</span>
              <span className="dk-live-para-text">{previewWords(p, 7)}</span>
              <span className="dk-live-bar">
                <span style={{ width: progress * 100 + "%" }} />
              </span>
            </button>
          );
        })}
      </aside>
      <section className="dk-live-right">
        <div className="dk-live-right-head">
          <span className="mono-label">WHAT THE TABLET SHOWS</span>
          <span className="mono-label">
            {"¶" + (current + 1) + " OF " + count + " · " + percentRead(state.cursor, state.totalTokens) + "%"}
          </span>
        </div>
        <div className="dk-live-mirror">
          <PrompterView paragraphs={tokens.paragraphs} cursor={state.cursor} look={DESK_MIRROR_LOOK}>
            {state.phase === "live" && (
              <span className={"pill dk-live-mode " + (state.mode === "voice" ? "pill-listening" : "pill-auto")}>
                <span className="dot" />
                {state.mode === "voice" ? "LISTENING" : "AUTO · " + state.wpm + " WPM"}
              </span>
            )}
          </PrompterView>
        </div>
        <div className="dk-live-controls">
          <button type="button" className="btn btn-secondary" disabled={current <= 0} onClick={() => send({ action: "jump", paragraph: Math.max(0, current - 1) })}>
            {"‹ ¶" + Math.max(1, current)}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => send({ action: "toggle" })}>
            {running ? "Pause" : "Play"}
          </button>
          <button
            type="button"
            className="btn btn-secondary"
            disabled={current >= count - 1}
            onClick={() => send({ action: "jump", paragraph: Math.min(count - 1, current + 1) })}
          >
            {"¶" + Math.min(count, current + 2) + " ›"}
          </button>
          <div className="dk-live-seg" role="group" aria-label="Mode">
            {(["voice", "auto"] as const).map((mode) => (
              <button
                type="button"
                key={mode}
                aria-pressed={state.mode === mode}
                onClick={() => {
                  setVoiceAsked(mode === "voice");
                  send({ action: "mode", mode });
                }}
              >
                {mode === "voice" ? "Voice" : "Auto"}
              </button>
            ))}
          </div>
          <label className="dk-live-speed">
            <span className="mono-label">AUTO SPEED</span>
            <input
              type="range"
              aria-label="AUTO SPEED"
              min={REMOTE_WPM_MIN}
              max={REMOTE_WPM_MAX}
              step={WPM_STEP}
              value={wpm}
              onChange={(e) => {
                const v = Number(e.target.value);
                setWpm(v);
                send({ action: "wpm", wpm: v });
              }}
            />
            <span className="dk-live-hint">{state.mode === "auto" ? "Scrolling at this pace now" : "Used if you switch to Auto"}</span>
          </label>
          <div className="dk-live-size">
            <button type="button" className="btn btn-secondary btn-sm" aria-label="Smaller text" onClick={() => send({ action: "size", fontSize: nextSize(state.fontSize, -1) })}>
              A−
            </button>
            <span className="dk-live-size-val">{state.fontSize}</span>
            <button type="button" className="btn btn-secondary btn-sm" aria-label="Larger text" onClick={() => send({ action: "size", fontSize: nextSize(state.fontSize, 1) })}>
              A+
            </button>
          </div>
        </div>
        {voiceRefused ? (
          <p className="dk-live-refused" role="status">
            {NO_PACK_IN_BUILD_TEXT}
          </p>
        ) : null}
      </section>
      <BackInSyncToast />
    </div>
  );
}
