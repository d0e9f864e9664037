// Forward-only picture readers: each video file is decoded once, at a list of times
// fixed when it is opened, so the frame loop never seeks.
import { ALL_FORMATS, BlobSource, CanvasSink, Input, type WrappedCanvas } from "mediabunny";
import type { Visual } from "../compositor";

export const READER_POOL = 3;

/** Readers open right now; the cancel test checks that an export leaves none behind. */
let openReaders = 0;
export const openReaderCount = () => openReaders;

export class FrameReader {
  private index = 0;
  private closed = false;

  private constructor(
    private readonly input: Input,
    private readonly pictures: AsyncGenerator<WrappedCanvas | null, void, unknown>,
    private readonly count: number,
  ) {
    openReaders++;
  }

  static async open(blob: Blob, times: readonly number[], fit = false): Promise<FrameReader | null> {
    if (times.length === 0) return null;
    const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(blob) });
    try {
      const track = await input.getPrimaryVideoTrack();
      if (!track || !(await track.canDecode())) {
        input.dispose();
        return null;
      }
      const sink = new CanvasSink(
        track,
        fit
          ? { poolSize: READER_POOL, width: track.displayWidth, height: track.displayHeight, fit: "contain" }
          : { poolSize: READER_POOL },
      );
      return new FrameReader(input, sink.canvasesAtTimestamps(times), times.length);
    } catch {
      input.dispose();
      return null;
    }
  }

  async next(): Promise<Visual | null> {
    if (this.closed || this.index >= this.count) return null;
    this.index++;
    const r = await this.pictures.next();
    if (r.done || !r.value) return null;
    const canvas = r.value.canvas;
    return { source: canvas, w: canvas.width, h: canvas.height };
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    openReaders--;
    try {
      await this.pictures.return(undefined);
    } catch {
      // a reader that failed mid-way has nothing left to end
    }
    try {
      this.input.dispose();
    } catch {
      // already gone
    }
  }
}
