// A store-only ZIP writer, its CRC-32 and DOS time stamps, for pack downloads.

export interface ZipEntry {
  path: string;
  data: Uint8Array;
}

// A plain archive (no ZIP64) counts entries in 16 bits and sizes and offsets in 32 bits.
export const ZIP_MOST_ENTRIES = 0xffff;
export const ZIP_MOST_BYTES = 0xffffffff;

const LOCAL_HEADER = 30;
const CENTRAL_HEADER = 46;
const END_RECORD = 22;
const UTF8_NAMES = 0x0800;
const VERSION = 20;

let table: Uint32Array | null = null;

function crcTable(): Uint32Array {
  if (table) return table;
  table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
}

export function crc32(data: Uint8Array): number {
  const t = crcTable();
  let c = 0xffffffff;
  for (let i = 0; i < data.length; i++) c = t[(c ^ data[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export interface DosDateTime {
  time: number;
  date: number;
}

/** Local time in the two 16-bit fields of a ZIP header; years before 1980 keep their month and day. */
export function dosDateTime(when: Date | number = new Date()): DosDateTime {
  const d = new Date(typeof when === "number" ? when : when.getTime());
  // An unreadable time is stamped as the earliest the format holds rather than as garbage bits.
  if (Number.isNaN(d.getTime())) return { time: 0, date: (1 << 5) | 1 };
  const year = d.getFullYear();
  if (year > 2107) return { time: (23 << 11) | (59 << 5) | 29, date: (127 << 9) | (12 << 5) | 31 };
  const time = d.getHours() * 2048 + d.getMinutes() * 32 + Math.floor(d.getSeconds() / 2);
  const date = Math.max(0, year - 1980) * 512 + (d.getMonth() + 1) * 32 + d.getDate();
  return { time, date };
}

export function zipEntryName(path: string): string {
  return path.replace(/\\/g, "/").replace(/^\/+/, "");
}

/** Builds the archive in one buffer of its exact size; refuses what a plain ZIP can't hold. */
export function buildZip(entries: readonly ZipEntry[], time: Date | number = new Date()): Uint8Array {
  if (entries.length > ZIP_MOST_ENTRIES) {
    throw new Error(`A .zip can hold at most ${ZIP_MOST_ENTRIES.toLocaleString("en-US")} files; this pack has ${entries.length.toLocaleString("en-US")}.`);
  }
  const encoder = new TextEncoder();
  const names = entries.map((e) => encoder.encode(zipEntryName(e.path)));
  let local = 0;
  let central = 0;
  entries.forEach((e, i) => {
    if (names[i].length > 0xffff) throw new Error(`The file name “${e.path.slice(0, 80)}…” is too long for a .zip.`);
    if (e.data.length > ZIP_MOST_BYTES) throw new Error(`“${e.path}” is too large for a .zip (4 GB at most).`);
    local += LOCAL_HEADER + names[i].length + e.data.length;
    central += CENTRAL_HEADER + names[i].length;
  });
  if (local > ZIP_MOST_BYTES || central > ZIP_MOST_BYTES || local + central + END_RECORD > ZIP_MOST_BYTES) {
    throw new Error("This pack is too large for a .zip (4 GB at most). Save it to a folder instead.");
  }
  const stamp = dosDateTime(time);
  const out = new Uint8Array(local + central + END_RECORD);
  const view = new DataView(out.buffer);
  const offsets: number[] = [];
  const crcs: number[] = [];
  let at = 0;
  entries.forEach((e, i) => {
    const name = names[i];
    const crc = crc32(e.data);
    offsets.push(at);
    crcs.push(crc);
    view.setUint32(at, 0x04034b50, true);
    view.setUint16(at + 4, VERSION, true);
    view.setUint16(at + 6, UTF8_NAMES, true);
    view.setUint16(at + 8, 0, true);
    view.setUint16(at + 10, stamp.time, true);
    view.setUint16(at + 12, stamp.date, true);
    view.setUint32(at + 14, crc, true);
    view.setUint32(at + 18, e.data.length, true);
    view.setUint32(at + 22, e.data.length, true);
    view.setUint16(at + 26, name.length, true);
    view.setUint16(at + 28, 0, true);
    out.set(name, at + LOCAL_HEADER);
    out.set(e.data, at + LOCAL_HEADER + name.length);
    at += LOCAL_HEADER + name.length + e.data.length;
  });
  const centralStart = at;
  entries.forEach((e, i) => {
    const name = names[i];
    view.setUint32(at, 0x02014b50, true);
    view.setUint16(at + 4, VERSION, true);
    view.setUint16(at + 6, VERSION, true);
    view.setUint16(at + 8, UTF8_NAMES, true);
    view.setUint16(at + 10, 0, true);
    view.setUint16(at + 12, stamp.time, true);
    view.setUint16(at + 14, stamp.date, true);
    view.setUint32(at + 16, crcs[i], true);
    view.setUint32(at + 20, e.data.length, true);
    view.setUint32(at + 24, e.data.length, true);
    view.setUint16(at + 28, name.length, true);
    // Extra and comment lengths, disk number and attributes stay zero.
    view.setUint32(at + 42, offsets[i], true);
    out.set(name, at + CENTRAL_HEADER);
    at += CENTRAL_HEADER + name.length;
  });
  view.setUint32(at, 0x06054b50, true);
  view.setUint16(at + 8, entries.length, true);
  view.setUint16(at + 10, entries.length, true);
  view.setUint32(at + 12, at - centralStart, true);
  view.setUint32(at + 16, centralStart, true);
  return out;
}
