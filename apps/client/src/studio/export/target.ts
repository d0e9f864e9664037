// Where an export's bytes go: a temporary file in the origin private file system when
// the browser offers one (so an hour-long export is never held in memory), else memory.
import { BufferTarget, StreamTarget, type Target } from "mediabunny";
import { sinkStream } from "../../lib/sinkStream";

const DIR = "norvela-export";

export interface ExportTarget {
  target: Target;
  /** True when the bytes go to a file rather than memory. */
  onDisk: boolean;
  /** The finished file (after the output is finalised). */
  finish(type: string): Promise<{ blob: Blob; discard: () => Promise<void> }>;
  /** Removes whatever was written (after the output is cancelled). */
  abort(): Promise<void>;
}

async function exportDir(): Promise<FileSystemDirectoryHandle | null> {
  try {
    const root = await navigator.storage?.getDirectory?.();
    return root ? await root.getDirectoryHandle(DIR, { create: true }) : null;
  } catch {
    return null;
  }
}

/** Removes files of earlier exports that were never discarded (a closed tab, a crash). */
async function clearLeftovers(dir: FileSystemDirectoryHandle): Promise<void> {
  const names: string[] = [];
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  for await (const name of (dir as any).keys() as AsyncIterable<string>) names.push(name);
  for (const name of names) await dir.removeEntry(name).catch(() => undefined);
}

/**
 * Bytes that may wait for the file. The muxer writes in bursts: twice a second, and all the
 * frames it held until the sound's first piece came (seconds' worth in a short edit, whose
 * loudness is measured while its first frames are made); with 4 MB that burst kept the
 * encoder waiting on the file for up to half a second.
 */
export const WRITE_QUEUE_BYTES = 16 << 20;

interface PositionedWrite {
  type: "write";
  data: Uint8Array;
  position: number;
}

// Out here, so the stream's measure of a write reaches nothing of the file it writes.
const writeBytes = (chunk: PositionedWrite) => chunk.data.byteLength;

/**
 * The file stream behind a stream the muxer writes to. Each flushed stretch of the file
 * comes in a buffer of its own, which is let go of as soon as the file has taken it: left
 * to the garbage collector, an hour's worth of them piles up hundreds of megabytes deep.
 * Up to WRITE_QUEUE_BYTES may wait for the file: the muxer waits on each write once the
 * stream is full, and waiting on every one kept the encoder from its next frames.
 */
export function releasingWrites(file: FileSystemWritableFileStream): {
  stream: WritableStream<PositionedWrite>;
  abort(): Promise<void>;
} {
  const writer = file.getWriter();
  const { stream, letGo } = sinkStream<PositionedWrite>(
    {
      async write(chunk) {
        await writer.write(chunk);
        const { buffer } = chunk.data;
        if (buffer instanceof ArrayBuffer && chunk.data.byteOffset === 0 && chunk.data.byteLength === buffer.byteLength)
          (buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
      },
      close: () => writer.close(),
      abort: (reason) => writer.abort(reason),
    },
    { highWaterMark: WRITE_QUEUE_BYTES, size: writeBytes },
  );
  return {
    stream,
    abort: () => {
      letGo();
      return writer.abort().catch(() => undefined);
    },
  };
}

function memoryTarget(): ExportTarget {
  const target = new BufferTarget();
  return {
    target,
    onDisk: false,
    finish: async (type) => ({
      blob: new Blob([target.buffer ?? new ArrayBuffer(0)], { type }),
      discard: async () => undefined,
    }),
    abort: async () => undefined,
  };
}

/**
 * A new export target. `clear` removes what earlier exports left behind first; a second
 * target opened for the same export passes false, so the first one's file stays.
 */
export async function openExportTarget(clear = true): Promise<ExportTarget> {
  const dir = await exportDir();
  if (!dir) return memoryTarget();
  try {
    if (clear) await clearLeftovers(dir);
    const name = `export-${crypto.randomUUID()}.tmp`;
    const handle = await dir.getFileHandle(name, { create: true });
    if (typeof handle.createWritable !== "function") {
      await dir.removeEntry(name).catch(() => undefined);
      return memoryTarget();
    }
    const writable = releasingWrites(await handle.createWritable());
    const remove = () => dir.removeEntry(name).catch(() => undefined);
    return {
      // Writes carry their position, which the file stream takes as it is. They go out as the
      // muxer flushes them rather than gathered into bigger chunks first: a chunk filled over
      // seconds outlives the page's quick collections and lingers as garbage until a full one.
      target: new StreamTarget(writable.stream as unknown as WritableStream),
      onDisk: true,
      finish: async (type) => {
        const file = await handle.getFile();
        return { blob: new Blob([file], { type }), discard: remove };
      },
      abort: async () => {
        await writable.abort();
        await remove();
      },
    };
  } catch {
    return memoryTarget();
  }
}
