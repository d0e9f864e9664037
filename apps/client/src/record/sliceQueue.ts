// An ordered write queue for media slices: a slice whose write fails is kept and
// written again before any later one, so a stored file never has a hole in it.
//
//   const q = sliceQueue((seq, bytes) => putChunk(fileId, seq, bytes));
//   q.push(0, blob);          // false once the held bytes pass the cap: end the take
//   q.after(() => putTake(t)); // runs once every slice pushed before it is written
//   await q.flush();          // all written, or rejects when writes keep failing
//
// Nothing here knows about recorders or databases; the recorder and the crew hub
// both hand it their own write function.

/** Bytes of unwritten slices held in memory before the queue gives up. */
export const HELD_BYTES_MAX = 64 * 1024 * 1024;
/** Pause before a refused write is tried again. */
export const RETRY_MS = 250;
/** Refused tries in a row, once a flush has been asked for, before the flush fails. */
export const FLUSH_TRIES = 4;

export type SliceWrite = (seq: number, bytes: Blob) => Promise<void>;
/** Stores several slices in one go: all of them or, when it rejects, none. */
export type SliceBatchWrite = (slices: { seq: number; bytes: Blob }[]) => Promise<void>;

export interface SliceQueueOptions {
  maxHeldBytes?: number;
  retryMs?: number;
  flushTries?: number;
  /** Told once about the first refused write (for a report); the queue retries regardless. */
  onFirstFailure?: (err: unknown) => void;
  /**
   * Writes whatever slices queued up while the last write ran together, up to `bytes`,
   * so a slow store is asked less often rather than falling behind.
   */
  batch?: { bytes: number; write: SliceBatchWrite };
  /** Whether a push refused for the cap refuses every later one too (default true). */
  fullForGood?: boolean;
}

export interface SliceQueue {
  /**
   * Queues slice `seq`. Returns false (and keeps nothing more, ever) when holding
   * it would pass the byte cap: the caller must end what it records.
   */
  push(seq: number, bytes: Blob): boolean;
  /** Runs `job` after every slice queued before it is written; a failed job is dropped. */
  after(job: () => Promise<void>): void;
  /** Resolves once everything queued is written; rejects after `flushTries` refusals in a row. */
  flush(): Promise<void>;
  /** Stops writing; what is held is let go. */
  close(): void;
  /** Bytes of slices queued and not yet written. */
  heldBytes(): number;
  /** True once a push was refused for the cap. */
  full(): boolean;
}

interface Entry {
  bytes: number;
  keep: boolean;
  write: () => Promise<void>;
  slice?: { seq: number; bytes: Blob };
}

interface Waiter {
  tries: number;
  ok: () => void;
  fail: (err: unknown) => void;
}

export function sliceQueue(write: SliceWrite, options: SliceQueueOptions = {}): SliceQueue {
  const max = options.maxHeldBytes ?? HELD_BYTES_MAX;
  const retryMs = options.retryMs ?? RETRY_MS;
  const flushTries = options.flushTries ?? FLUSH_TRIES;
  const fullForGood = options.fullForGood ?? true;
  const entries: Entry[] = [];
  let waiters: Waiter[] = [];
  let held = 0;
  let isFull = false;
  let closed = false;
  let running = false;
  let reported = false;

  const settleWaiters = (err?: unknown) => {
    if (entries.length === 0) {
      const done = waiters;
      waiters = [];
      done.forEach((w) => w.ok());
      return;
    }
    if (err === undefined) return;
    waiters = waiters.filter((w) => {
      w.tries++;
      if (w.tries < flushTries) return true;
      w.fail(err);
      return false;
    });
  };

  async function pump(): Promise<void> {
    if (running) return;
    running = true;
    try {
      while (!closed && entries.length > 0) {
        const head = entries[0];
        // The slices written this time: the head, and those queued behind it when batching.
        let count = 1;
        let bytes = head.bytes;
        const batch = options.batch;
        if (batch && head.slice) {
          while (count < entries.length && entries[count].slice && bytes + entries[count].bytes <= batch.bytes) {
            bytes += entries[count++].bytes;
          }
        }
        try {
          if (batch && head.slice) await batch.write(entries.slice(0, count).map((e) => e.slice!));
          else await head.write();
        } catch (err) {
          if (!reported) {
            reported = true;
            options.onFirstFailure?.(err);
          }
          if (!head.keep) {
            entries.shift();
            settleWaiters();
            continue;
          }
          settleWaiters(err);
          await new Promise((ok) => setTimeout(ok, retryMs));
          continue;
        }
        if (closed) break;
        entries.splice(0, count);
        held -= bytes;
        // A write that goes through means the store is taking writes again: only refusals in a row count.
        waiters.forEach((w) => (w.tries = 0));
        settleWaiters();
      }
    } finally {
      running = false;
    }
  }

  const add = (entry: Entry) => {
    entries.push(entry);
    void pump();
  };

  return {
    push(seq, bytes) {
      if (closed || isFull) return false;
      if (held + bytes.size > max) {
        isFull = fullForGood;
        return false;
      }
      held += bytes.size;
      add({ bytes: bytes.size, keep: true, write: () => write(seq, bytes), slice: { seq, bytes } });
      return true;
    },
    after(job) {
      if (closed) return;
      add({ bytes: 0, keep: false, write: job });
    },
    flush() {
      if (entries.length === 0) return Promise.resolve();
      if (closed) return Promise.reject(new Error("The slice queue is closed."));
      return new Promise<void>((ok, fail) => waiters.push({ tries: 0, ok, fail }));
    },
    close() {
      closed = true;
      entries.length = 0;
      held = 0;
      const left = waiters;
      waiters = [];
      left.forEach((w) => w.fail(new Error("The slice queue is closed.")));
    },
    heldBytes: () => held,
    full: () => isFull,
  };
}
