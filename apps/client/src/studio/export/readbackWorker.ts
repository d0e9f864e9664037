// Reads decoded pictures out as RGBA pixels off the page's thread, so the page stays free
// to feed the encoder while the next pictures are converted.

/** A picture to read out, or a buffer handed back for reuse. */
export type ReadbackRequest = { id: number; frame: VideoFrame } | { spare: ArrayBuffer };

/** The picture's pixels at its visible size, or null when they couldn't be read out. */
export interface ReadbackReply {
  id: number;
  pixels: { buffer: ArrayBuffer; width: number; height: number } | null;
}

/** Buffers kept for reuse: one comes back for each picture sent, so a couple is plenty. */
const SPARES = 2;

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ReadbackRequest>) => void) | null;
  postMessage(m: ReadbackReply, transfer?: Transferable[]): void;
};

const spares: ArrayBuffer[] = [];

async function readOut(id: number, frame: VideoFrame): Promise<void> {
  try {
    const { width, height } = frame.visibleRect ?? { width: frame.codedWidth, height: frame.codedHeight };
    const size = width * height * 4;
    const k = spares.findIndex((b) => b.byteLength === size);
    const buffer = k >= 0 ? spares.splice(k, 1)[0] : new ArrayBuffer(size);
    await frame.copyTo(new Uint8Array(buffer), { format: "RGBA" } as VideoFrameCopyToOptions);
    scope.postMessage({ id, pixels: { buffer, width, height } }, [buffer]);
  } catch {
    scope.postMessage({ id, pixels: null });
  } finally {
    frame.close();
  }
}

scope.onmessage = (e) => {
  const m = e.data;
  if ("spare" in m) {
    if (spares.length < SPARES) spares.push(m.spare);
    return;
  }
  void readOut(m.id, m.frame);
};
