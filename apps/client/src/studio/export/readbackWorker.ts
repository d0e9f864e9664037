// Reads decoded pictures out as RGBA pixels off the page's thread, so the page stays free
// to feed the encoder while the next pictures are converted.
import { coverPlanes, type Box, type Face } from "./cover";

/**
 * A picture to read out, or a buffer handed back for reuse. With `planes`, a 4:2:0 picture
 * is copied as its planes are, unconverted; with `face` too, they are also scaled to cover
 * that box of the frame (see coverPlanes).
 */
export type ReadbackRequest = { id: number; frame: VideoFrame; planes?: boolean; face?: Box } | { spare: ArrayBuffer };

/**
 * The picture's pixels at its visible size (with `layout`, its 4:2:0 planes there and the
 * colours they are in), or null when they couldn't be read out.
 */
export interface ReadbackReply {
  id: number;
  pixels: {
    buffer: ArrayBuffer;
    width: number;
    height: number;
    layout?: PlaneLayout[];
    colorSpace?: VideoColorSpaceInit;
    face?: Face;
  } | null;
}

/** Buffers kept for reuse: one comes back for each picture sent, so a couple is plenty. */
const SPARES = 2;

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ReadbackRequest>) => void) | null;
  postMessage(m: ReadbackReply, transfer?: Transferable[]): void;
};

const spares: ArrayBuffer[] = [];

const spare = (size: number) => {
  const k = spares.findIndex((b) => b.byteLength === size);
  return k >= 0 ? spares.splice(k, 1)[0] : new ArrayBuffer(size);
};

async function readOut(id: number, frame: VideoFrame, planes: boolean, box?: Box): Promise<void> {
  try {
    const { width, height } = frame.visibleRect ?? { width: frame.codedWidth, height: frame.codedHeight };
    if (planes && frame.format === "I420") {
      const buffer = spare(frame.allocationSize());
      const layout = await frame.copyTo(new Uint8Array(buffer));
      const colorSpace = frame.colorSpace.toJSON();
      const face = box ? coverPlanes({ data: new Uint8Array(buffer), width, height, layout }, box) : undefined;
      scope.postMessage(
        { id, pixels: { buffer, width, height, layout, colorSpace, face } },
        face ? [buffer, face.data.buffer] : [buffer],
      );
      return;
    }
    const buffer = spare(width * height * 4);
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
    // The newest are kept: a reader that turns from planes to pixels (or back) hands back
    // buffers of the other size, and keeping the old ones made every picture a new buffer.
    spares.push(m.spare);
    if (spares.length > SPARES) spares.shift();
    return;
  }
  void readOut(m.id, m.frame, m.planes === true, m.face);
};
