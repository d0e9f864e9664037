// For tests: makes every write transaction of IndexedDB end the way a full disk ends it, aborted.
import { vi } from "vitest";

export function refuseWrites() {
  const put = IDBObjectStore.prototype.put;
  return vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (this: IDBObjectStore, ...args) {
    const request = put.apply(this, args as Parameters<typeof put>);
    this.transaction.abort();
    return request;
  });
}
