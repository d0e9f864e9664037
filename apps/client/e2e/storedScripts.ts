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
    (list) =>
      new Promise<StoredScript[]>((resolve, reject) => {
        const open = indexedDB.open("norvela-library");
        open.onerror = () => reject(open.error);
        open.onupgradeneeded = () => {
          // Not made by the page yet: nothing is stored. Leave the database for the page to make.
          open.transaction!.abort();
        };
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("scripts")) {
            db.close();
            resolve([]);
            return;
          }
          const req = db.transaction("scripts").objectStore("scripts").getAll();
          req.onerror = () => reject(req.error);
          req.onsuccess = () => {
            db.close();
            // One record an id: its place in each list, the script, and the reader's own copy where it differs.
            type Entry = { desk?: number; reader?: number; script: StoredScript; readerScript?: StoredScript };
            const held = (req.result as Entry[]).filter((e) => typeof e[list] === "number");
            held.sort((a, b) => a[list]! - b[list]!);
            resolve(held.map((e) => (list === "reader" ? (e.readerScript ?? e.script) : e.script)));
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
    (list) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open("norvela-library");
        // Only look: never make the database before the page does.
        open.onupgradeneeded = () => open.transaction!.abort();
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const tx = db.transaction("scripts", "readwrite");
          const store = tx.objectStore("scripts");
          const req = store.openCursor();
          req.onsuccess = () => {
            const cursor = req.result;
            if (!cursor) return;
            const entry = { ...cursor.value };
            const other = list === "desk" ? "reader" : "desk";
            if (typeof entry[other] !== "number") cursor.delete();
            else {
              // The other list keeps the script: its own copy becomes the record's.
              if (list === "desk" && entry.readerScript) entry.script = entry.readerScript;
              delete entry[list];
              delete entry.readerScript;
              cursor.update(entry);
            }
            cursor.continue();
          };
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

/** A script as an older or another page would have written it: plain words with a direction. */
export function writtenScript(id: string, title: string, at: number): StoredScript {
  return { id, title, folder: "", tags: [], body: `${title}. [smile] Words to read.`, createdAt: at, updatedAt: at };
}

/** Puts scripts into one stored list, in order, as an earlier visit left them; the page reads them on its next start. */
export function storeScripts(page: Page, list: "desk" | "reader", scripts: StoredScript[]): Promise<void> {
  return page.evaluate(
    ({ list, scripts }) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open("norvela-library");
        // Only look: never make the database before the page does.
        open.onupgradeneeded = () => open.transaction!.abort();
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const tx = db.transaction("scripts", "readwrite");
          scripts.forEach((script, order) => tx.objectStore("scripts").put({ id: script.id, [list]: order, script }));
          tx.oncomplete = () => {
            db.close();
            resolve();
          };
          tx.onerror = () => reject(tx.error);
        };
      }),
    { list, scripts },
  );
}
