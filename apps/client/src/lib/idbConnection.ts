// One shared connection per database and page: opened on first use, dropped when
// closed, blocked by a newer version or failed, so the next call opens afresh.

/** The browser's own error where there is one, else the database's own message. */
export function openError(err: unknown, message: string): Error {
  if (err instanceof Error || (typeof DOMException !== "undefined" && err instanceof DOMException)) {
    return err as Error;
  }
  return new Error(message);
}

export interface SharedConnection<D> {
  open(): Promise<D>;
  close(): Promise<void>;
}

/**
 * `connect` makes one attempt; it calls `forget` when the connection it made
 * goes away (version change, browser closing it) so the next `open` tries again.
 * A failed attempt is forgotten too.
 */
export function sharedConnection<D extends { close(): void }>(
  connect: (forget: () => void) => Promise<D>,
): SharedConnection<D> {
  let opening: Promise<D> | null = null;
  return {
    open() {
      if (opening) return opening;
      let pending: Promise<D> | undefined;
      const forget = () => {
        if (pending && opening === pending) opening = null;
      };
      pending = connect(forget);
      opening = pending;
      pending.catch(forget);
      return pending;
    },
    async close() {
      const pending = opening;
      opening = null;
      if (!pending) return;
      try {
        (await pending).close();
      } catch {
        // It never opened: nothing to close.
      }
    },
  };
}
