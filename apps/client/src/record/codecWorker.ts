// Encodes a take's camera frames off the page's thread: each frame is read into plain
// memory (the engine's own video frames can't go to its encoder directly), turned into
// the encoder's own I420 layout here (the engine converting RGBA itself costs about eight
// times as much), and handed to WebCodecs; the encoded chunks go back to the page, which
// muxes them with the sound.
import type { CodecWorkerIn, CodecWorkerOut } from "./codecRecorder";
import { rgbaToI420 } from "./i420";

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<CodecWorkerIn>) => void) | null;
  postMessage(m: CodecWorkerOut, t?: Transferable[]): void;
};

let encoder: VideoEncoder | null = null;
let pixels: Uint8Array | null = null;
let planes: Uint8Array | null = null;
let failed = false;
// Frames are read one after the other, in the order they came.
let line: Promise<void> = Promise.resolve();

function fail(err: unknown): void {
  if (failed) return;
  failed = true;
  scope.postMessage({ type: "error", message: err instanceof Error ? err.message : String(err) });
}

async function encodeFrame(frame: VideoFrame, key: boolean): Promise<void> {
  try {
    if (!encoder || encoder.state !== "configured" || failed) return;
    const size = frame.allocationSize();
    if (!pixels || pixels.byteLength !== size) pixels = new Uint8Array(size);
    const layout = await frame.copyTo(pixels);
    const format = frame.format ?? "RGBA";
    const width = frame.codedWidth;
    const height = frame.codedHeight;
    const init = {
      codedWidth: width,
      codedHeight: height,
      timestamp: frame.timestamp,
      duration: frame.duration ?? undefined,
    };
    let copy: VideoFrame;
    if (
      (format === "RGBA" || format === "RGBX" || format === "BGRA" || format === "BGRX") &&
      width % 2 === 0 &&
      height % 2 === 0
    ) {
      const need = (width * height * 3) / 2;
      if (!planes || planes.byteLength !== need) planes = new Uint8Array(need);
      rgbaToI420(pixels, layout[0].offset, layout[0].stride, width, height, format.startsWith("BGR"), planes);
      copy = new VideoFrame(planes, { ...init, format: "I420" });
    } else {
      copy = new VideoFrame(pixels, { ...init, format, layout });
    }
    try {
      encoder.encode(copy, { keyFrame: key });
    } finally {
      copy.close();
    }
  } catch (err) {
    fail(err);
  } finally {
    frame.close();
    scope.postMessage({ type: "done-frame" });
  }
}

scope.onmessage = (e) => {
  const m = e.data;
  if (m.type === "configure") {
    encoder = new VideoEncoder({
      output: (chunk, meta) => {
        const data = new ArrayBuffer(chunk.byteLength);
        chunk.copyTo(data);
        scope.postMessage(
          {
            type: "chunk",
            data,
            key: chunk.type === "key",
            timestamp: chunk.timestamp,
            duration: chunk.duration ?? 0,
            decoderConfig: meta?.decoderConfig,
          },
          [data],
        );
      },
      error: (err) => fail(err),
    });
    try {
      encoder.configure(m.config);
    } catch (err) {
      fail(err);
    }
  } else if (m.type === "frame") {
    line = line.then(() => encodeFrame(m.frame, m.key));
  } else if (m.type === "flush") {
    line = line.then(async () => {
      try {
        if (encoder && encoder.state === "configured") await encoder.flush();
      } catch (err) {
        fail(err);
      }
      if (encoder && encoder.state !== "closed") encoder.close();
      scope.postMessage({ type: "flushed" });
    });
  }
};
