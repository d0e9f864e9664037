// Reads a page's script lists as the device stores them (the library database), in list order.
import type { Page } from "playwright-core";

export interface StoredScript {
  id: string;
  title: string;
  folder: string;
  tags: string[];
  body: string;
  createdAt: number;
  updatedAt: number;
  version?: number;
}

/** The desk's ("desk") or the reader's ("reader") list; empty when nothing is stored. */
export function storedScripts(page: Page, list: "desk" | "reader"): Promise<StoredScript[]> {
  return page.evaluate(
    (name) =>
      new Promise<StoredScript[]>((resolve, reject) => {
        const open = indexedDB.open("norvela-library");
        open.onerror = () => reject(open.error);
        open.onupgradeneeded = () => {
          // Not made by the page yet: nothing is stored. Leave the database for the page to make.
          open.transaction!.abort();
        };
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains(name)) {
            db.close();
            resolve([]);
            return;
          }
          const req = db.transaction(name).objectStore(name).getAll();
          req.onerror = () => reject(req.error);
          req.onsuccess = () => {
            db.close();
            const records = req.result as { order: number; script: StoredScript }[];
            resolve(records.sort((a, b) => a.order - b.order).map((r) => r.script));
          };
        };
      }).catch((e: unknown) => {
        // An aborted first open means there is no database yet.
        if (e instanceof DOMException && e.name === "AbortError") return [];
        throw e;
      }),
    list,
  );
}

/** Empties one stored list, as a user who removed every script would leave it; the page reads it on its next start. */
export function clearStoredScripts(page: Page, list: "desk" | "reader"): Promise<void> {
  return page.evaluate(
    (name) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open("norvela-library");
        // Only look: never make the database before the page does.
        open.onupgradeneeded = () => open.transaction!.abort();
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const tx = db.transaction(name, "readwrite");
          tx.objectStore(name).clear();
          tx.oncomplete = () => {
            db.close();
            resolve();
          };
          tx.onerror = () => reject(tx.error);
        };
      }),
    list,
  );
}
