// Chunk writes that keep their order: a refused write is held and tried again
// before any later chunk, so a stored file never has a hole in the middle.

/** Bytes of unwritten chunks held in memory before new ones are refused. */
export const HELD_BYTES_MAX = 64 * 1024 * 1024;
/** Pause before a refused write is tried again. */
export const WRITE_RETRY_MS = 250;
/** Refusals in a row, once a flush waits, before the flush gives up. */
export const FLUSH_TRIES = 4;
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
  const max = options.maxHeldBytes ?? HELD_BYTES_MAX;
  const retryMs = options.retryMs ?? WRITE_RETRY_MS;
  const flushTries = options.flushTries ?? FLUSH_TRIES;
  const batchBytes = options.batchBytes ?? BATCH_BYTES_MAX;
  const queue: QueuedChunk[] = [];
  let held = 0;
  let running = false;
  let closed = false;
  let waiters: { tries: number; settle: (ok: boolean) => void }[] = [];

  const settle = (refused: boolean) => {
    if (queue.length === 0 || closed) {
      const done = waiters;
      waiters = [];
      done.forEach((w) => w.settle(!closed));
      return;
    }
    if (!refused) return;
    waiters = waiters.filter((w) => {
      w.tries += 1;
      if (w.tries < flushTries) return true;
      w.settle(false);
      return false;
    });
  };

  async function run(): Promise<void> {
    if (running) return;
    running = true;
    try {
      while (!closed && queue.length > 0) {
        // Whatever queued up while the last write ran goes in the next one, so a
        // slow store is asked less often rather than falling behind.
        let size = queue[0].blob.size;
        let count = 1;
        while (count < queue.length && size + queue[count].blob.size <= batchBytes) size += queue[count++].blob.size;
        try {
          await write(queue.slice(0, count));
        } catch {
          settle(true);
          await new Promise((r) => setTimeout(r, retryMs));
          continue;
        }
        if (closed) break;
        queue.splice(0, count);
        held -= size;
        settle(false);
      }
    } finally {
      running = false;
    }
  }

  return {
    push(n, blob) {
      if (closed || held + blob.size > max) return false;
      queue.push({ n, blob });
      held += blob.size;
      void run();
      return true;
    },
    flush() {
      if (queue.length === 0 || closed) return Promise.resolve(!closed);
      return new Promise<boolean>((resolve) => {
        waiters.push({ tries: 0, settle: resolve });
        void run();
      });
    },
    held: () => held,
    close() {
      closed = true;
      queue.length = 0;
      held = 0;
      settle(false);
    },
  };
}
