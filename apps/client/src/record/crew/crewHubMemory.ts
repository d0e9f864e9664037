// The hub's bound on received video held in the page: chunks waiting for storage, the latest
// ones kept so the join needn't read them back, and frames not yet batched, for all cameras together.

import { HUB_IN_PAGE_BYTES } from "./crewTransferWire";

/** What the bound needs of a transfer: its key, and its chunks held here by number. */
export interface HoldingTransfer {
  key: string;
  /** Numbers of this transfer's chunks in the hub's memory (queued for storage, kept for the join, or both). */
  heldChunks: Set<number>;
  /** The latest chunks queued for storage, by number, as made here from the received bytes. */
  inPage: Map<number, Blob>;
}

/** A chunk the hub holds in memory: until storage has it, and while the join may still use it. */
interface HeldChunk {
  inc: HoldingTransfer;
  n: number;
  size: number;
  queued: boolean;
  kept: boolean;
}

export class HubMemory {
  /**
   * Every chunk held in memory, of all transfers, oldest first, whether it waits for
   * storage or is kept for the join: with the frames not yet batched, one bound for the
   * whole hub, however many cameras (or "hello"s) there are and however slow storage is.
   */
  private held = new Map<string, HeldChunk>();
  private heldBytes = 0;
  /** Frames received and not yet batched, of all transfers. */
  pendingBytes = 0;

  /** Bytes held: queued for storage, kept for the join, not yet batched. */
  total(): number {
    return this.heldBytes + this.pendingBytes;
  }

  /** A chunk queued for storage and kept for the join. */
  add(inc: HoldingTransfer, n: number, blob: Blob): void {
    inc.inPage.set(n, blob);
    inc.heldChunks.add(n);
    this.held.set(inc.key + "#" + n, { inc, n, size: blob.size, queued: true, kept: true });
    this.heldBytes += blob.size;
  }

  /**
   * Whether `bytes` more fit in the hub's bound, letting go of the oldest copies kept
   * only for the join (it reads those back); chunks storage hasn't taken yet stay.
   */
  makeRoom(bytes: number): boolean {
    if (this.total() + bytes <= HUB_IN_PAGE_BYTES) return true;
    for (const [id, chunk] of this.held) {
      if (this.total() + bytes <= HUB_IN_PAGE_BYTES) break;
      if (chunk.queued) continue;
      this.forget(id, chunk);
    }
    return this.total() + bytes <= HUB_IN_PAGE_BYTES;
  }

  private forget(id: string, chunk: HeldChunk): void {
    this.held.delete(id);
    this.heldBytes -= chunk.size;
    chunk.inc.heldChunks.delete(chunk.n);
    chunk.inc.inPage.delete(chunk.n);
  }

  /** Storage took these chunks: copies no longer kept for the join leave memory. */
  written(inc: HoldingTransfer, chunks: readonly { n: number }[]): void {
    for (const { n } of chunks) {
      const id = inc.key + "#" + n;
      const chunk = this.held.get(id);
      if (!chunk || chunk.inc !== inc) continue;
      chunk.queued = false;
      if (!chunk.kept) this.forget(id, chunk);
    }
  }

  /** Lets go of the copies of a transfer's chunks kept for the join; those storage hasn't taken stay until it has. */
  dropKept(inc: HoldingTransfer): void {
    for (const n of [...inc.heldChunks]) {
      const id = inc.key + "#" + n;
      const chunk = this.held.get(id);
      if (!chunk) continue;
      chunk.kept = false;
      if (!chunk.queued) this.forget(id, chunk);
    }
    inc.inPage.clear();
  }

  /** Nothing of the transfer is written any more: all it held leaves memory. */
  release(inc: HoldingTransfer): void {
    for (const n of [...inc.heldChunks]) {
      const id = inc.key + "#" + n;
      const chunk = this.held.get(id);
      if (chunk) this.forget(id, chunk);
    }
    inc.heldChunks.clear();
    inc.inPage.clear();
  }
}
