// A module fetched once a screen has painted, held once it has come: screens read it as null
// until then and hear when it arrives.

export interface LateModule<M> {
  /** Fetches the module (again after a failure); the first one in stays. */
  load(): Promise<M>;
  /** The module, or null while it hasn't come. */
  current(): M | null;
  /** Hears the module's arrival; returns the unsubscribe. */
  subscribe(cb: () => void): () => void;
}

export function lateModule<M>(fetch: () => Promise<M>): LateModule<M> {
  let mod: M | null = null;
  const waiters = new Set<() => void>();
  return {
    load: () =>
      fetch().then((m) => {
        if (!mod) {
          mod = m;
          for (const cb of [...waiters]) cb();
        }
        return m;
      }),
    current: () => mod,
    subscribe: (cb) => {
      waiters.add(cb);
      return () => {
        waiters.delete(cb);
      };
    },
  };
}
