// Makes a take's thumbnail JPEG off the page's thread from one camera frame in four-byte
// pixels: where reading and drawing the picture on the page would hold it for half a second.
import { isFourBytePixels, shrinkToRgba } from "./codec/i420";
import { trackReader } from "./codec/trackReader";

// A frame the page took, or a copy of the camera's track for the worker to take one from
// (where the page keeps no player of the camera).
export type ThumbRequest = ({ frame: VideoFrame } | { track: MediaStreamTrack }) & { width: number; height: number };

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ThumbRequest>) => void) | null;
  postMessage(m: Blob | null): void;
};

/** The track's first frame, the track stopped after; null where the worker can't read it. */
async function firstFrame(track: MediaStreamTrack): Promise<VideoFrame | null> {
  try {
    const reader = trackReader(track);
    if (!reader) return null;
    const frame = (await reader.read()).value ?? null;
    // Done with the camera before the page ends this worker.
    await reader.cancel().catch(() => {});
    return frame;
  } catch {
    return null;
  } finally {
    track.stop();
  }
}

async function thumbnail(request: ThumbRequest): Promise<Blob | null> {
  const { width, height } = request;
  const frame = "frame" in request ? request.frame : await firstFrame(request.track);
  if (!frame) return null;
  try {
    const format = frame.format;
    if (!format || !isFourBytePixels(format)) return null;
    if (typeof OffscreenCanvas !== "function") return null;
    const bytes = new Uint8Array(frame.allocationSize());
    const layout = await frame.copyTo(bytes);
    const pixels = shrinkToRgba(
      bytes,
      layout[0].offset,
      layout[0].stride,
      frame.codedWidth,
      frame.codedHeight,
      format.startsWith("BGR"),
      width,
      height,
    );
    const canvas = new OffscreenCanvas(width, height);
    const g = canvas.getContext("2d");
    if (!g) return null;
    g.putImageData(new ImageData(pixels, width, height), 0, 0);
    return await canvas.convertToBlob({ type: "image/jpeg", quality: 0.7 });
  } catch {
    return null;
  } finally {
    frame.close();
  }
}

scope.onmessage = (e) => void thumbnail(e.data).then((blob) => scope.postMessage(blob));
