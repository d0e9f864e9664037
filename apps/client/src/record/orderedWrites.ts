// Chunk writes that keep their order: a refused write is held and tried again
// before any later chunk, so a stored file never has a hole in the middle. The crew
// hub's form of the slice queue: chunks that queued up go in one write, and a flush
// answers true or false.
import { FLUSH_TRIES, HELD_BYTES_MAX, RETRY_MS, sliceQueue } from "./sliceQueue";

export { FLUSH_TRIES, HELD_BYTES_MAX };
/** Pause before a refused write is tried again. */
export const WRITE_RETRY_MS = RETRY_MS;
/** Most bytes of queued chunks handed to one write. */
export const BATCH_BYTES_MAX = 16 * 1024 * 1024;

export interface QueuedChunk {
  n: number;
  blob: Blob;
}

/** Stores the chunks given, in one go: all of them or, when it rejects, none. */
export type ChunkWrite = (chunks: QueuedChunk[]) => Promise<void>;

export interface OrderedWrites {
  /** Queues chunk `n`; false (and nothing kept) when holding it would pass the byte cap. */
  push(n: number, blob: Blob): boolean;
  /** True once everything queued is written; false when the head keeps being refused. */
  flush(): Promise<boolean>;
  /** Bytes queued and not yet written. */
  held(): number;
  /** Stops writing and lets go of what is held. */
  close(): void;
}

export interface OrderedWritesOptions {
  maxHeldBytes?: number;
  retryMs?: number;
  flushTries?: number;
  batchBytes?: number;
}

export function orderedWrites(write: ChunkWrite, options: OrderedWritesOptions = {}): OrderedWrites {
  let closed = false;
  const queue = sliceQueue((seq, bytes) => write([{ n: seq, blob: bytes }]), {
    maxHeldBytes: options.maxHeldBytes,
    retryMs: options.retryMs,
    flushTries: options.flushTries,
    // A refused chunk is answered by the camera sending it again later, so the cap only
    // refuses what would pass it.
    fullForGood: false,
    batch: {
      bytes: options.batchBytes ?? BATCH_BYTES_MAX,
      write: (slices) => write(slices.map((s) => ({ n: s.seq, blob: s.bytes }))),
    },
  });
  return {
    push: (n, blob) => queue.push(n, blob),
    flush: () => (closed ? Promise.resolve(false) : queue.flush().then(() => !closed, () => false)),
    held: () => queue.heldBytes(),
    close() {
      closed = true;
      queue.close();
    },
  };
}
