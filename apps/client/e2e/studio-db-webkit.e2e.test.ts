// The Studio database in WebKitGTK, the desktop host's web engine, under Xvfb: a take file
// joined from chunks, some or all of them from bytes the page still holds, stays readable once
// the chunks are deleted and the engine starts again.
import { afterAll, beforeAll, expect, test } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildFixturePage, serveDir, webkitProbe, type Served } from "./harness";

let outDir: string;
let served: Served;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "norvela-studio-db-webkit-"));
  await buildFixturePage("studio-db-page", outDir);
  served = await serveDir(outDir);
}, 120_000);

afterAll(async () => {
  await served?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

// Writes the three files under ids ending in the run's token (second line of the script).
const WRITE = `
await new Promise((ok) => { const wait = () => (window.studioTest ? ok() : setTimeout(wait, 50)); wait(); });
const { db } = window.studioTest;
const READ_ONLY = ONLY_READ;
const out = {};
const bytes = (n, seed) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 31 + seed * 97 + (i >> 9)) & 255; return b; };
const hex = async (buf) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", buf))).map((x) => x.toString(16).padStart(2, "0")).join("");
const parts = [0, 1, 2, 3].map((k) => bytes(300000 + k * 1000, k));
const whole = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
parts.reduce((at, p) => (whole.set(p, at), at + p.length), 0);
const want = await hex(whole.buffer);
const readBack = async (id) => {
  try {
    const f = await db.getStudioFile(id);
    if (!f) return "missing";
    return (await hex(await f.blob.arrayBuffer())) === want ? "same" : "different";
  } catch (e) { return "unreadable: " + String(e && e.message || e); }
};
const raw = () => new Promise((ok, fail) => { const r = indexedDB.open("norvela-studio"); r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error); });
const done = (tx) => new Promise((ok, fail) => { tx.oncomplete = ok; tx.onerror = () => fail(tx.error); tx.onabort = () => fail(tx.error); });
const chunksOf = async (id) => { const d = await raw(); const keys = await new Promise((ok) => { const r = d.transaction("chunks").objectStore("chunks").getAllKeys(IDBKeyRange.bound([id, 0], [id, 1e9])); r.onsuccess = () => ok(r.result); }); d.close(); return keys.length; };
try {
  if (READ_ONLY) {
    for (const name of ["held", "allHeld", "copied", "linked"]) out[name] = await readBack(name + "-" + TOKEN);
    return JSON.stringify(out);
  }
  // The hub's join: chunks 2 and 3 come from bytes the page made them from.
  const held = "held-" + TOKEN;
  await db.putChunks(held, parts.map((p, n) => ({ n, blob: new Blob([p], { type: "video/webm" }) })), "relaxed");
  const inPage = new Map([[2, new Blob([parts[2]])], [3, new Blob([parts[3]])]]);
  const joined = await db.assembleChunks(held, "video/webm", inPage);
  out.joinedSize = joined.size;
  out.held = await readBack(held);
  out.heldChunksLeft = await chunksOf(held);
  // The page holds every chunk's bytes: only the chunks' keys are read.
  const allHeld = "allHeld-" + TOKEN;
  await db.putChunks(allHeld, parts.map((p, n) => ({ n, blob: new Blob([p], { type: "video/webm" }) })), "relaxed");
  await db.assembleChunks(allHeld, "video/webm", new Map(parts.map((p, n) => [n, new Blob([p])])));
  out.allHeld = await readBack(allHeld);
  out.allHeldChunksLeft = await chunksOf(allHeld);
  // Every chunk read back (no bytes held in the page).
  const copied = "copied-" + TOKEN;
  for (const [n, p] of parts.entries()) await db.putChunk(copied, n, new Blob([p], { type: "video/webm" }));
  await db.assembleChunks(copied, "video/webm");
  out.copied = await readBack(copied);
  // The file as a blob made of the stored chunk blobs themselves, then the chunks deleted.
  const linked = "linked-" + TOKEN;
  for (const [n, p] of parts.entries()) await db.putChunk(linked, n, new Blob([p], { type: "video/webm" }));
  const d = await raw();
  const range = IDBKeyRange.bound([linked, 0], [linked, 1e9]);
  const found = await new Promise((ok) => { const r = d.transaction("chunks").objectStore("chunks").getAll(range); r.onsuccess = () => ok(r.result); });
  const tx = d.transaction(["files", "chunks"], "readwrite");
  tx.objectStore("files").put({ id: linked, name: "take", type: "video/webm", blob: new Blob(found.map((c) => c.blob), { type: "video/webm" }) });
  tx.objectStore("chunks").delete(range);
  await done(tx);
  d.close();
  out.linked = await readBack(linked);
} catch (e) { out.error = String(e && e.message || e); }
out.want = want.slice(0, 8);
return JSON.stringify(out);
`;

const probe = (token: string, onlyRead: boolean) =>
  webkitProbe(served.origin + "/", `const TOKEN = ${JSON.stringify(token)};\nconst ONLY_READ = ${onlyRead};\n` + WRITE);

test("in WebKitGTK a joined take file outlives its deleted chunks and a restart, whether its bytes were held or read back", async () => {
  const token = String(Date.now());
  const written = await probe(token, false);
  expect(written.error).toBeUndefined();
  expect(written).toMatchObject({
    joinedSize: 1_206_000,
    held: "same",
    heldChunksLeft: 0,
    allHeld: "same",
    allHeldChunksLeft: 0,
    copied: "same",
  });
  // A new WebKit process on the same stored data, as when the desktop window opens again.
  const reread = await probe(token, true);
  console.log(
    `WebKitGTK: a file made of the stored chunks themselves reads back as "${String(written.linked)}", after a restart "${String(reread.linked)}"`,
  );
  expect(reread).toMatchObject({ held: "same", allHeld: "same", copied: "same" });
}, 240_000);
