// A take's thumbnail: a small JPEG of the camera's (or the screen's) first picture.

import { releaseMedia, showStream } from "../lib/releaseMedia";
import { cameraReadInWorker } from "./codec/codecRecorder";
import { isFourBytePixels } from "./codec/i420";
import { previewSnapshot } from "./previewPictures";
import type { ThumbRequest } from "./thumbWorker";

// The thumbnail waits this long for the picture to settle after it starts playing.
const THUMB_DELAY_MS = 400;
const THUMB_WIDTH = 320;

// Drawing a camera into a canvas can hold some engines' page for half a second (the Linux
// window's, whose frames hold four-byte pixels); there the engine's own frame of the
// picture goes to a worker that makes the JPEG. Null where that road isn't open: the frame
// holds other pixels (the canvas converts them quickly there) or the worker fails.
async function thumbnailInWorker(video: HTMLVideoElement, width: number, height: number): Promise<Blob | null> {
  if (typeof VideoFrame !== "function" || typeof Worker !== "function") return null;
  let frame: VideoFrame;
  try {
    frame = new VideoFrame(video, { timestamp: 0 });
  } catch {
    return null;
  }
  if (!isFourBytePixels(frame.format)) {
    frame.close();
    return null;
  }
  return askThumbWorker({ frame, width, height }, frame);
}

async function askThumbWorker(request: ThumbRequest, handed: VideoFrame | MediaStreamTrack): Promise<Blob | null> {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./thumbWorker.ts", import.meta.url), { type: "module", name: "thumb-worker" });
  } catch {
    if ("close" in handed) handed.close();
    else handed.stop();
    return null;
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await new Promise<Blob | null>((ok) => {
      worker.onmessage = (e: MessageEvent<Blob | null>) => ok(e.data instanceof Blob ? e.data : null);
      worker.onerror = () => ok(null);
      // A camera that never gives its frame: a worker left waiting would hold the page for good.
      timer = setTimeout(() => ok(null), THUMB_WORKER_WAIT_MS);
      worker.postMessage(request, [handed as unknown as Transferable]);
    });
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
    worker.terminate();
  }
}

// Where the worker reads the camera and the page keeps no player of it, the thumbnail's
// frame is read there too.
async function thumbnailFromTrack(stream: MediaStream, width: number): Promise<Blob | null> {
  const track = stream.getVideoTracks()[0];
  if (!track || typeof Worker !== "function") return null;
  const { width: w, height: h } = track.getSettings?.() ?? {};
  const height = Math.round(width * (w && h ? h / w : 9 / 16));
  let copy: MediaStreamTrack;
  try {
    copy = track.clone();
  } catch {
    return null;
  }
  return askThumbWorker({ track: copy, width, height }, copy);
}

const THUMB_WORKER_WAIT_MS = 10_000;

// The window's preview already holds a picture of the camera; else the worker reads one.
async function thumbnailWithoutPlayer(stream: MediaStream): Promise<Blob | null> {
  return (await previewSnapshot(stream, THUMB_WIDTH)) ?? (await thumbnailFromTrack(stream, THUMB_WIDTH));
}

/** A small JPEG of the stream's picture, or null. */
export async function makeThumbnail(stream: MediaStream, playing?: HTMLVideoElement): Promise<Blob | null> {
  try {
    if (typeof document === "undefined" || stream.getVideoTracks().length === 0) return null;
    if (cameraReadInWorker()) return await thumbnailWithoutPlayer(stream);
    // The camera already playing for the recorder serves as it is: starting and stopping a
    // second player of it holds some engines' page for a moment.
    const own = !playing;
    const video = playing ?? document.createElement("video");
    if (own) {
      video.muted = true;
      video.playsInline = true;
      showStream(video, stream);
    }
    try {
      if (own) await video.play();
      await new Promise((ok) => setTimeout(ok, THUMB_DELAY_MS));
      // The recorder let its player go meanwhile: its worker reads the camera.
      if (!own && !video.srcObject) return await thumbnailWithoutPlayer(stream);
      const w = video.videoWidth;
      const h = video.videoHeight;
      const height = Math.round(THUMB_WIDTH * (w && h ? h / w : 9 / 16));
      const made = await thumbnailInWorker(video, THUMB_WIDTH, height);
      if (made) return made;
      const canvas = document.createElement("canvas");
      canvas.width = THUMB_WIDTH;
      canvas.height = height;
      const g = canvas.getContext("2d");
      if (!g) return null;
      g.drawImage(video, 0, 0, THUMB_WIDTH, height);
      return await new Promise<Blob | null>((ok) => canvas.toBlob((b) => ok(b), "image/jpeg", 0.7));
    } finally {
      if (own) releaseMedia(video);
    }
  } catch {
    return null;
  }
}
