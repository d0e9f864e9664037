// The "VOICE PACK" card of the reader's settings page.
import { isNativeShell } from "../platform";
import { NO_PACK_IN_BUILD_TEXT, VOICE_PACK_IN_BUILD } from "./packBuild";
import { downloadVoicePack, removeVoicePack, useVoicePackStatus, type VoicePackStatus } from "./voicePack";

const mb = (bytes: number) => Math.round(bytes / 1_000_000);

export function voicePackStatusText(s: VoicePackStatus): string {
  switch (s.status) {
    case "unknown":
      return "…";
    case "installed":
      return `INSTALLED · ${mb(s.totalBytes)} MB`;
    case "downloading":
      return `${mb(s.done)} of ${mb(s.total)} MB`;
    case "missing":
      return s.totalBytes === null ? "NOT INSTALLED" : `${mb(s.totalBytes)} MB`;
    case "error":
      return "DOWNLOAD STOPPED";
  }
}

function barPercent(s: VoicePackStatus): number {
  if (s.status === "installed") return 100;
  if (s.status === "downloading") return s.total > 0 ? Math.min(100, (s.done / s.total) * 100) : 0;
  return 0;
}

export function VoicePackCard() {
  const status = useVoicePackStatus();
  const start = () => {
    // A failure is shown through the status.
    downloadVoicePack().catch(() => {});
  };
  // A build without the pack has nothing to download: it says that, and offers nothing.
  const none = !VOICE_PACK_IN_BUILD && (status.status === "missing" || status.status === "error");
  let note: string;
  if (none) note = NO_PACK_IN_BUILD_TEXT;
  else if (status.status === "error") note = status.message;
  else if (status.status === "installed")
    note = "Voice tracking runs on this device, with no internet at all. Nothing you say leaves it.";
  else
    note =
      "Voice tracking listens on this device itself, so it needs this one-time download. Free. Keep Norvela open until it finishes.";

  return (
    <section className="tb-card tb-voice-pack" aria-label="Voice pack">
      <h2 className="tb-card-h">VOICE PACK</h2>
      <div className="tb-srow" style={{ display: "flex", justifyContent: "space-between", gap: 12 }}>
        <span>English</span>
        <span className="tb-voice-pack-status" style={{ fontFamily: "var(--f-mono)" }}>
          {voicePackStatusText(status)}
        </span>
      </div>
      <div
        className="tb-voice-pack-bar"
        role="progressbar"
        aria-label="Voice pack download"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(barPercent(status))}
        style={{ height: 6, borderRadius: 3, background: "var(--ln)", overflow: "hidden" }}
      >
        <div style={{ height: "100%", width: `${barPercent(status)}%`, background: "var(--online)" }} />
      </div>
      <p
        className="tb-voice-pack-note"
        style={status.status === "error" && !none ? { color: "var(--amber)" } : undefined}
      >
        {note}
      </p>
      {status.status === "missing" && !none && (
        <button type="button" className="tb-btn" onClick={start}>
          Download
        </button>
      )}
      {status.status === "error" && !none && (
        <button type="button" className="tb-btn" onClick={start}>
          Try again
        </button>
      )}
      {status.status === "installed" && !isNativeShell() && (
        <button
          type="button"
          className="tb-link"
          onClick={() => {
            removeVoicePack().catch(() => {});
          }}
        >
          Remove from this device
        </button>
      )}
    </section>
  );
}
