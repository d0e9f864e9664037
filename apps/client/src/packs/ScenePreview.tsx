// A live scene page in a locked-down frame, scaled to its box, with play and scrub controls.
import { useEffect, useRef, useState } from "react";
import { formatDuration } from "../lib/script";
import type { Scene } from "./model";
import { placeholderText } from "./motionRules";
import type { SceneMessage } from "./scenes";

export const PREVIEW_WIDTH = 1920;
export const PREVIEW_HEIGHT = 1080;

export function ScenePreview({ scene, page, sectionText }: { scene: Scene; page: string | null; sectionText: string }) {
  const box = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const [scale, setScale] = useState(0);
  const [time, setTime] = useState(0);
  const d = Math.max(0, scene.end - scene.start);
  const length = useRef(d);
  length.current = d;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setScale(el.clientWidth / PREVIEW_WIDTH);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  useEffect(() => {
    setTime(0);
  }, [page]);

  const send = (message: SceneMessage) => {
    // The frame has an opaque origin, so no target origin can name it; only its own window receives this.
    frame.current?.contentWindow?.postMessage(message, "*");
  };

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const own = frame.current?.contentWindow;
      if (!own || e.source !== own) return;
      const data = e.data as Partial<SceneMessage> | null;
      if (!data || typeof data !== "object") return;
      if (data.type === "scene-ready") send({ type: "play" });
      else if (data.type === "scene-time" && typeof data.t === "number" && Number.isFinite(data.t)) setTime(data.t);
      else if (data.type === "scene-done") {
        // Hold the scene's last moments in view rather than its faded-out end.
        const t = Math.max(0, length.current - 0.6);
        setTime(t);
        send({ type: "seek", t });
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);

  const shown = Math.min(time, d);
  return (
    <div className="pk-preview">
      <div className="pk-stage" ref={box}>
        {page ? (
          <iframe
            ref={frame}
            title="Scene preview"
            sandbox="allow-scripts"
            srcDoc={page}
            width={PREVIEW_WIDTH}
            height={PREVIEW_HEIGHT}
            style={{ transform: `scale(${scale})` }}
          />
        ) : (
          <div className="pk-placeholder">
            <span className="mono-label">YOUR TAKE · A-ROLL</span>
            <p>{placeholderText(sectionText)}</p>
          </div>
        )}
        <span className="mono-label pk-stage-corner">{formatDuration(scene.start) + " · 1920×1080 · 30FPS"}</span>
      </div>
      {page && (
        <div className="cm-row pk-controls">
          <button type="button" className="cm-btn" onClick={() => send({ type: "play" })}>
            ▶ Play
          </button>
          <input
            type="range"
            min={0}
            max={d}
            step={0.01}
            aria-label="Scrub the scene"
            value={shown}
            onChange={(e) => {
              const t = Number(e.target.value);
              setTime(t);
              send({ type: "seek", t });
            }}
          />
          <span className="mono-label">{shown.toFixed(1) + "s / " + d.toFixed(1) + "s"}</span>
        </div>
      )}
    </div>
  );
}
