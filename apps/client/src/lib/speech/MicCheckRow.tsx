// The "Microphone" row of the reader's settings: a ten-second check of whether
// voice tracking will hear the reader.
import { useEffect, useRef, useState } from "react";
import { MIC_TEXTS, MicMeter, levelBarPercent, micVerdict, type MicVerdict } from "./micCheck";

export const MIC_CHECK_MS = 10_000;

export function MicCheckRow() {
  const [listening, setListening] = useState(false);
  const [level, setLevel] = useState(0);
  const [verdict, setVerdict] = useState<MicVerdict | null>(null);
  const meter = useRef<MicMeter | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const end = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    meter.current?.stop();
    meter.current = null;
  };

  useEffect(() => end, []);

  const check = async () => {
    end();
    setVerdict(null);
    setLevel(0);
    setListening(true);
    let loudest = 0;
    let heard = false;
    let lost = false;
    const m = new MicMeter(
      (rms) => {
        if (meter.current !== m) return;
        setLevel(rms);
        if (rms > loudest) loudest = rms;
        if (rms > 0) heard = true;
      },
      () => {
        if (meter.current !== m) return;
        lost = true;
        setVerdict({ ok: false, text: MIC_TEXTS.lost });
      },
    );
    meter.current = m;
    try {
      await m.start();
    } catch {
      if (meter.current !== m) return;
      meter.current = null;
      setListening(false);
      setVerdict({ ok: false, text: MIC_TEXTS.denied });
      return;
    }
    if (meter.current !== m) return;
    timer.current = setTimeout(() => {
      if (meter.current !== m) return;
      end();
      setListening(false);
      setLevel(0);
      if (!lost) setVerdict(micVerdict(loudest, heard));
    }, MIC_CHECK_MS);
  };

  return (
    <div className="tb-srow tb-mic-check" style={{ display: "flex", flexDirection: "column", alignItems: "stretch", gap: 8 }}>
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", gap: 12 }}>
        <div>
          <div>Microphone</div>
          <div className="tb-muted" style={{ color: "var(--mt)" }}>
            {listening ? "Read a line out loud… the mic is on for this check only" : "Check that voice tracking can hear you"}
          </div>
        </div>
        <button type="button" className="tb-btn-quiet" disabled={listening} onClick={() => void check()}>
          {listening ? "Listening…" : verdict ? "Check again" : "Check mic"}
        </button>
      </div>
      {listening && (
        <div
          role="meter"
          aria-label="Mic level"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={levelBarPercent(level)}
          style={{ height: 6, borderRadius: 3, background: "var(--ln)", overflow: "hidden" }}
        >
          <div
            style={{
              height: "100%",
              width: `${levelBarPercent(level)}%`,
              background: "var(--online)",
              transition: "width 0.1s",
            }}
          />
        </div>
      )}
      {verdict && (
        <div
          role="status"
          style={{ fontSize: 14, color: verdict.ok ? "var(--online-text-dark)" : "var(--amber)" }}
        >
          {verdict.text}
        </div>
      )}
    </div>
  );
}
