// The ZIP writer checked against unzip and Python's zipfile, plus CRC-32 and DOS date vectors.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildZip, crc32, dosDateTime, ZIP_MOST_ENTRIES, type ZipEntry } from "./zip";

const dir = mkdtempSync(join(tmpdir(), "zip-test-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const text = (s: string) => new TextEncoder().encode(s);

function writeZip(name: string, bytes: Uint8Array): string {
  const file = join(dir, name);
  writeFileSync(file, bytes);
  return file;
}

// Python reads every entry back and writes it out as name, CRC and base64 bytes.
const READ_BACK = `
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    out = []
    for i in z.infolist():
        out.append({"name": i.filename, "crc": i.CRC, "size": i.file_size, "method": i.compress_type,
                    "flags": i.flag_bits, "date": list(i.date_time), "data": base64.b64encode(z.read(i)).decode()})
    print(json.dumps(out))
`;

function pythonRead(file: string) {
  const out = execFileSync("python3", ["-c", READ_BACK, file], { maxBuffer: 64 << 20 }).toString();
  return JSON.parse(out) as { name: string; crc: number; size: number; method: number; flags: number; date: number[]; data: string }[];
}

function pseudoRandom(n: number, seed: number): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

describe("crc32", () => {
  it.each([
    ["", 0],
    ["a", 0xe8b7be43],
    ["abc", 0x352441c2],
    ["123456789", 0xcbf43926],
    ["The quick brown fox jumps over the lazy dog", 0x414fa339],
  ])("%j", (input, want) => {
    expect(crc32(text(input))).toBe(want);
  });

  it("matches zlib on a large random buffer", () => {
    const data = pseudoRandom(3_000_000, 7);
    const file = writeZip("crc.bin", data);
    const want = Number(execFileSync("python3", ["-c", "import sys,zlib;print(zlib.crc32(open(sys.argv[1],'rb').read()))", file]).toString());
    expect(crc32(data)).toBe(want);
  });
});

describe("dosDateTime", () => {
  it.each([
    // local time parts → time, date
    [[2026, 11, 13, 0, 39, 17], (0 << 11) | (39 << 5) | 8, (46 << 9) | (12 << 5) | 13],
    [[1980, 0, 1, 0, 0, 0], 0, (0 << 9) | (1 << 5) | 1],
    [[2000, 1, 29, 23, 59, 59], (23 << 11) | (59 << 5) | 29, (20 << 9) | (2 << 5) | 29],
    [[2107, 11, 31, 12, 30, 1], (12 << 11) | (30 << 5) | 0, (127 << 9) | (12 << 5) | 31],
    // Before 1980 the year clamps to 1980 and month and day stay.
    [[1975, 5, 15, 8, 5, 10], (8 << 11) | (5 << 5) | 5, (0 << 9) | (6 << 5) | 15],
    // After 2107 the stamp is the last moment the format holds.
    [[2150, 2, 3, 4, 5, 6], (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31],
  ])("%j", (parts, time, date) => {
    const [y, mo, d, h, mi, s] = parts as number[];
    const when = new Date(y, mo, d, h, mi, s);
    expect(dosDateTime(when)).toEqual({ time, date });
    expect(dosDateTime(when.getTime())).toEqual({ time, date });
  });
});

describe("buildZip", () => {
  const when = new Date(2026, 11, 13, 10, 20, 30);

  it("writes mixed entries that unzip tests and Python reads back byte for byte", () => {
    const entries: ZipEntry[] = [
      { path: "2026-12-13 Café talk/script.txt", data: text("Title\n\nBody\n") },
      { path: "2026-12-13 Café talk/empty.txt", data: new Uint8Array(0) },
      { path: "2026-12-13 Café talk/Motion scenes/01 fact 40 percent/index.html", data: text("<!doctype html>\n") },
      { path: "2026-12-13 Café talk/Видео/日本語 ✓.mp4", data: pseudoRandom(5 * 1024 * 1024, 42) },
      { path: "\\2026-12-13 Café talk\\Audio\\narration.wav", data: pseudoRandom(1234, 3) },
    ];
    const zip = buildZip(entries, when);
    const file = writeZip("mixed.zip", zip);
    const tested = execFileSync("unzip", ["-t", file]).toString();
    expect(tested).toMatch(/No errors detected/);

    const back = pythonRead(file);
    expect(back.map((e) => e.name)).toEqual([
      "2026-12-13 Café talk/script.txt",
      "2026-12-13 Café talk/empty.txt",
      "2026-12-13 Café talk/Motion scenes/01 fact 40 percent/index.html",
      "2026-12-13 Café talk/Видео/日本語 ✓.mp4",
      "2026-12-13 Café talk/Audio/narration.wav",
    ]);
    back.forEach((e, i) => {
      expect(Buffer.from(e.data, "base64").equals(Buffer.from(entries[i].data))).toBe(true);
      expect(e.method).toBe(0);
      expect(e.flags & 0x0800).toBe(0x0800);
      expect(e.date).toEqual([2026, 12, 13, 10, 20, 30]);
      expect(e.crc).toBe(crc32(entries[i].data));
    });
    expect(back[1]).toMatchObject({ size: 0, crc: 0 });

    // Unpacking with unzip gives the same bytes too (it may spell the names in its own code page).
    const out = join(dir, "out");
    execFileSync("unzip", ["-q", "-o", file, "-d", out]);
    const listing = execFileSync("find", [out, "-type", "f", "-print0"]);
    const found: Buffer[] = [];
    for (let at = 0; at < listing.length; ) {
      const end = listing.indexOf(0, at);
      found.push(listing.subarray(at, end));
      at = end + 1;
    }
    const digest = (b: Uint8Array) => `${b.length}:${crc32(b)}`;
    expect(found.map((f) => digest(readFileSync(f))).sort()).toEqual(entries.map((e) => digest(e.data)).sort());
    expect(readFileSync(found.find((f) => f.toString("latin1").endsWith(".mp4"))!).equals(Buffer.from(entries[3].data))).toBe(true);
  });

  it("lays one entry out as local header, data, central header and end record", () => {
    const data = text("hello");
    const zip = buildZip([{ path: "a/é.txt", data }], when);
    const name = text("a/é.txt");
    const view = new DataView(zip.buffer);
    const stamp = dosDateTime(when);
    expect(zip.length).toBe(30 + name.length + 5 + 46 + name.length + 22);
    const local = [0, 4, 6, 8, 10, 12].map((o) => (o === 0 ? view.getUint32(0, true) : view.getUint16(o, true)));
    expect(local).toEqual([0x04034b50, 20, 0x0800, 0, stamp.time, stamp.date]);
    expect([view.getUint32(14, true), view.getUint32(18, true), view.getUint32(22, true)]).toEqual([crc32(data), 5, 5]);
    expect([view.getUint16(26, true), view.getUint16(28, true)]).toEqual([name.length, 0]);
    expect(zip.subarray(30, 30 + name.length)).toEqual(name);
    expect(new TextDecoder().decode(zip.subarray(30 + name.length, 35 + name.length))).toBe("hello");
    const c = 35 + name.length;
    expect(view.getUint32(c, true)).toBe(0x02014b50);
    expect([4, 6, 8, 10, 12, 14].map((o) => view.getUint16(c + o, true))).toEqual([20, 20, 0x0800, 0, stamp.time, stamp.date]);
    expect([16, 20, 24].map((o) => view.getUint32(c + o, true))).toEqual([crc32(data), 5, 5]);
    expect([28, 30, 32, 34, 36].map((o) => view.getUint16(c + o, true))).toEqual([name.length, 0, 0, 0, 0]);
    expect([view.getUint32(c + 38, true), view.getUint32(c + 42, true)]).toEqual([0, 0]);
    const e = c + 46 + name.length;
    expect(view.getUint32(e, true)).toBe(0x06054b50);
    expect([4, 6, 8, 10, 20].map((o) => view.getUint16(e + o, true))).toEqual([0, 0, 1, 1, 0]);
    expect([view.getUint32(e + 12, true), view.getUint32(e + 16, true)]).toEqual([46 + name.length, c]);
  });

  it("holds the most entries a plain archive can and refuses one more", () => {
    const entries = Array.from({ length: ZIP_MOST_ENTRIES }, (_, i) => ({ path: `p/${i}.txt`, data: text(String(i)) }));
    const file = writeZip("many.zip", buildZip(entries, when));
    const count = execFileSync("python3", ["-c", "import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);assert z.testzip() is None;print(len(z.namelist()))", file]);
    expect(Number(count.toString())).toBe(ZIP_MOST_ENTRIES);
    entries.push({ path: "p/one-more.txt", data: text("x") });
    expect(() => buildZip(entries, when)).toThrow("A .zip can hold at most 65,535 files; this pack has 65,536.");
  });

  it("refuses files and archives beyond 4 GB instead of writing a broken one", () => {
    // Only the length is read before the refusal, so a stand-in of that length is enough.
    const huge = { length: 2 ** 32 } as Uint8Array;
    expect(() => buildZip([{ path: "Video/big.mp4", data: huge }])).toThrow("“Video/big.mp4” is too large for a .zip (4 GB at most).");
    const half = { length: 2 ** 31 } as Uint8Array;
    expect(() => buildZip([{ path: "a", data: half }, { path: "b", data: half }])).toThrow(/too large for a \.zip/);
  });
});
