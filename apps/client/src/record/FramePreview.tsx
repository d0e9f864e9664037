// A live preview drawn on a canvas from the preview worker's pictures, for the Linux
// window, where a player of a live stream can lock the page (see previewWorker). Shows
// `fallback` where the worker can't read the stream.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { forgetPreview, notePreview } from "./previewPictures";
import type { PreviewWorkerIn, PreviewWorkerOut } from "./previewWorker";

const PREVIEW_FPS = 15;
// The largest preview on the prompter is 132 × 176 px; twice that keeps it sharp.
const PREVIEW_EDGE = 360;
// A worker that doesn't say it stopped its track is ended all the same.
const STOP_WAIT_MS = 2000;

export type PreviewWorkerLike = {
  onmessage: ((e: MessageEvent<PreviewWorkerOut>) => void) | null;
  postMessage(m: PreviewWorkerIn, transfer?: Transferable[]): void;
  terminate(): void;
};

let makeWorker = (): PreviewWorkerLike =>
  new Worker(new URL("./previewWorker.ts", import.meta.url), { type: "module", name: "preview-worker" });

/** Tests hand in a worker of their own. */
export function setPreviewWorkerForTests(make: () => PreviewWorkerLike): void {
  makeWorker = make;
}

function draw(canvas: HTMLCanvasElement, m: Extract<PreviewWorkerOut, { type: "picture" }>): void {
  const g = canvas.getContext("2d", { alpha: false });
  if (canvas.width !== m.width) canvas.width = m.width;
  if (canvas.height !== m.height) canvas.height = m.height;
  g?.putImageData(new ImageData(new Uint8ClampedArray(m.pixels), m.width, m.height), 0, 0);
}

/** Starts a worker reading a copy of the stream's picture; false where it can't be handed over. */
function startReading(stream: MediaStream, canvas: HTMLCanvasElement, failed: () => void): (() => void) | null {
  const track = stream.getVideoTracks()[0];
  if (!track || track.readyState === "ended" || typeof track.clone !== "function") return null;
  let worker: PreviewWorkerLike;
  let copy: MediaStreamTrack;
  try {
    worker = makeWorker();
    copy = track.clone();
  } catch {
    return null;
  }
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    worker.onmessage = null;
    worker.terminate();
  };
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === "reading" && !m.ok) {
      end();
      failed();
    } else if (m.type === "stopped") {
      end();
    } else if (m.type === "picture") {
      // Only a canvas with a picture on it may stand for the camera: a take's thumbnail is taken from it.
      draw(canvas, m);
      notePreview(track.id, canvas);
    }
  };
  try {
    worker.postMessage({ type: "start", track: copy, width: PREVIEW_EDGE, height: PREVIEW_EDGE, fps: PREVIEW_FPS }, [
      copy as unknown as Transferable,
    ]);
  } catch {
    copy.stop();
    end();
    return null;
  }
  return () => {
    forgetPreview(track.id, canvas);
    if (ended) return;
    // The worker stops its copy of the track, then goes.
    worker.onmessage = (e) => {
      if (e.data.type === "stopped") end();
    };
    worker.postMessage({ type: "stop" });
    setTimeout(end, STOP_WAIT_MS);
  };
}

export function FramePreview({
  stream,
  className,
  fallback,
}: {
  stream: MediaStream;
  className: string;
  fallback: ReactNode;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || failed) return;
    const stop = startReading(stream, canvas, () => setFailed(true));
    if (!stop) {
      setFailed(true);
      return;
    }
    return stop;
  }, [stream, failed]);
  if (failed) return <>{fallback}</>;
  return <canvas ref={ref} className={className} aria-hidden="true" />;
}
