// Narration with a stand-in voice over the real stores: timings, names, blocks, and nothing half-made on failure.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { openDB } from "idb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProgressReport } from "../voices/voices";

const faults = vi.hoisted(() => ({ wav: false, edit: false, spoken: [] as { text: string; voice: string }[], mine: 0 }));

// A voice that speaks 0.1 s per word, after passing on a download report.
vi.mock("../voices/speak", () => ({
  speakWithVoice: vi.fn(async (text: string, voice: string, _speed: number, onProgress?: (r: ProgressReport) => void) => {
    faults.spoken.push({ text, voice });
    onProgress?.({ label: "Downloading the voice model", fraction: 0.5 });
    onProgress?.({ label: "Speaking", fraction: 0 });
    return { samples: new Float32Array(2400 * text.split(" ").length).fill(0.25), rate: 24000 };
  }),
}));
vi.mock("../voices/myVoice", () => ({
  speakInMyVoice: vi.fn(async (_p: unknown, text: string) => {
    faults.mine++;
    return { samples: new Float32Array(1200 * text.split(" ").length).fill(-0.25), rate: 24000 };
  }),
}));
vi.mock("../machine/store", async (original) => {
  const real = await original<typeof import("../machine/store")>();
  return {
    ...real,
    putMachineFile: vi.fn(async (f: Parameters<typeof real.putMachineFile>[0]) => {
      if (faults.wav) throw new Error("disk full");
      return real.putMachineFile(f);
    }),
  };
});
vi.mock("../record/studioDb", async (original) => {
  const real = await original<typeof import("../record/studioDb")>();
  return {
    ...real,
    putProject: vi.fn(async (p: Parameters<typeof real.putProject>[0]) => {
      if (faults.edit) throw new Error("quota");
      return real.putProject(p);
    }),
  };
});

import { closeMachineStore, getMachineFile } from "../machine/store";
import { closeStudioDb, getProject, putStudioFile } from "../record/studioDb";
import { MY_VOICE_FILE_ID } from "../voices/myVoiceStore";
import { defaultVoices, makeNarration, NO_OWN_VOICE, NOTHING_TO_SAY, STOPPED } from "./media";

async function studioFileIds(): Promise<string[]> {
  const db = await openDB("norvela-studio");
  const keys = (await db.getAllKeys("files")).map(String);
  db.close();
  return keys.filter((k) => k !== MY_VOICE_FILE_ID).sort();
}

async function wavSamples(blob: Blob): Promise<number> {
  const bytes = new DataView(await blob.arrayBuffer());
  expect(bytes.getUint32(24, true)).toBe(24000);
  return bytes.getUint32(40, true) / 2;
}

const pack = (body: string, projectId?: string) => ({ id: "p1", title: "Ocean news", body, projectId });

beforeEach(() => {
  faults.wav = false;
  faults.edit = false;
  faults.spoken = [];
  faults.mine = 0;
});

afterEach(async () => {
  await closeMachineStore();
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
});

describe("default voices", () => {
  it("rotate in order of first appearance and start again after the sixth", () => {
    const v = defaultVoices(["A", "B", "C", "D", "E", "F", "G", "A"]);
    expect(v).toEqual({ A: "bm_george", B: "bf_emma", C: "am_michael", D: "af_heart", E: "bm_fable", F: "af_bella", G: "bm_george" });
  });
});

describe("narration", () => {
  it("one unnamed speaker makes narration.wav in bm_george", async () => {
    const reports: ProgressReport[] = [];
    const r = await makeNarration(pack("The sea is rising.\n\nIt rose two millimetres last year."), {}, (p) => reports.push(p));
    expect(faults.spoken.map((s) => s.voice)).toEqual(["bm_george", "bm_george"]);
    const file = (await getMachineFile("narration:p1"))!;
    expect(file).toMatchObject({ id: "narration:p1", name: "narration.wav", type: "audio/wav" });
    const gap = Math.round(24000 * 0.35);
    expect(await wavSamples(file.blob)).toBe(2400 * 4 + gap + 2400 * 6);
    expect(r).toMatchObject({ fileId: "narration:p1", speakers: 1, seconds: (2400 * 10 + gap) / 24000 });
    expect(r.lines).toEqual([
      { start: 0, end: 0.4 },
      { start: (9600 + gap) / 24000, end: (9600 + gap + 14400) / 24000 },
    ]);
    const edit = (await getProject(r.projectId))!;
    expect(edit).toMatchObject({ title: "Ocean news", aspect: "16:9", clips: [] });
    expect(edit.voiceovers!.map(({ text, voice, speed, start, length, speaker }) => ({ text, voice, speed, start, length, speaker }))).toEqual([
      { text: "The sea is rising.", voice: "bm_george", speed: 1, start: 0, length: 0.4, speaker: undefined },
      { text: "It rose two millimetres last year.", voice: "bm_george", speed: 1, start: r.lines[1].start, length: 0.6, speaker: undefined },
    ]);
    expect(edit.voiceovers!.every((b) => !("speaker" in b))).toBe(true);
    expect(await studioFileIds()).toEqual(edit.voiceovers!.map((b) => b.fileId).sort());
    expect(reports.map((p) => p.label)).toEqual([
      "Speaking line 1 of 2",
      "Downloading the voice model",
      "Speaking line 1 of 2",
      "Speaking line 2 of 2",
      "Downloading the voice model",
      "Speaking line 2 of 2",
      "Done",
    ]);
    expect(reports.at(-1)!.fraction).toBe(1);
    expect(reports[3].fraction).toBe(0.5);
  });

  it("two speakers make episode.wav with 0.5 s between speakers and 0.35 s within one", async () => {
    const reports: ProgressReport[] = [];
    const body = "HOST: Welcome back.\n\nToday it is tides.\n\nGUEST: Thanks for having me.\n\nHOST: Let us start.";
    const r = await makeNarration(pack(body), { Guest: "af_bella" }, (p) => reports.push(p));
    expect(faults.spoken.map((s) => s.voice)).toEqual(["bm_george", "bm_george", "af_bella", "bm_george"]);
    expect((await getMachineFile("narration:p1"))!.name).toBe("episode.wav");
    const gaps = r.lines.slice(1).map((l, i) => Math.round((l.start - r.lines[i].end) * 24000));
    expect(gaps).toEqual([8400, 12000, 12000]);
    const edit = (await getProject(r.projectId))!;
    expect(edit.voiceovers!.map((b) => b.speaker)).toEqual(["Host", "Host", "Guest", "Host"]);
    expect(edit.voiceovers!.map((b) => b.start)).toEqual(r.lines.map((l) => l.start));
    expect(reports[0].label).toBe("Speaking line 1 of 4 (Host)");
    expect(reports.some((p) => p.label === "Speaking line 3 of 4 (Guest)")).toBe(true);
    expect(r.speakers).toBe(2);
  });

  it("an empty script has nothing to say", async () => {
    await expect(makeNarration(pack("  [pause]  \n\n"), {})).rejects.toThrow(NOTHING_TO_SAY);
  });

  it("the user's own voice without a stored profile fails before anything is spoken", async () => {
    await expect(makeNarration(pack("HOST: Hi.\n\nGUEST: Hello."), { Guest: "me" })).rejects.toThrow(NO_OWN_VOICE);
    expect(faults.spoken).toEqual([]);
    expect(await studioFileIds()).toEqual([]);
  });

  it("the user's own voice speaks its lines when a profile is stored", async () => {
    await putStudioFile({ id: MY_VOICE_FILE_ID, name: "my-voice.wav", type: "audio/wav", blob: new Blob([]), profile: { voice: {}, createdAt: 1 } });
    const r = await makeNarration(pack("HOST: Hi there.\n\nGUEST: Hello."), { Host: "me" });
    expect(faults.mine).toBe(1);
    expect(faults.spoken.map((s) => s.voice)).toEqual(["bf_emma"]);
    expect(r.lines[0]).toEqual({ start: 0, end: 0.1 });
  });

  it("a stop during line 3 finishes it, then fails and leaves no voice-over file", async () => {
    const body = "One.\n\nTwo.\n\nThree.\n\nFour.\n\nFive.";
    await expect(makeNarration(pack(body), {}, () => {}, () => faults.spoken.length >= 3)).rejects.toThrow(STOPPED);
    expect(faults.spoken.map((s) => s.text)).toEqual(["One.", "Two.", "Three."]);
    expect(await studioFileIds()).toEqual([]);
    expect(await getMachineFile("narration:p1")).toBeUndefined();
  });

  it("a new narration replaces the blocks in the same edit and then drops the old files", async () => {
    const first = await makeNarration(pack("Old words here."), {});
    const oldFiles = await studioFileIds();
    const second = await makeNarration(pack("New words.\n\nMore of them.", first.projectId), {});
    expect(second.projectId).toBe(first.projectId);
    const edit = (await getProject(first.projectId))!;
    expect(edit.voiceovers!.map((b) => b.text)).toEqual(["New words.", "More of them."]);
    const now = await studioFileIds();
    expect(now).toEqual(edit.voiceovers!.map((b) => b.fileId).sort());
    expect(now.some((id) => oldFiles.includes(id))).toBe(false);
  });

  it.each(["wav", "edit"] as const)("a failure at the %s save leaves everything as before", async (where) => {
    const first = await makeNarration(pack("Old words here."), {});
    const before = {
      edit: (await getProject(first.projectId))!,
      files: await studioFileIds(),
      wav: await (await getMachineFile("narration:p1"))!.blob.arrayBuffer(),
    };
    faults[where] = true;
    await expect(makeNarration(pack("Brand new words.\n\nAnd a second line.", first.projectId), {})).rejects.toThrow(where === "wav" ? "disk full" : "quota");
    faults[where] = false;
    const edit = (await getProject(first.projectId))!;
    expect(edit.voiceovers).toEqual(before.edit.voiceovers);
    expect(await studioFileIds()).toEqual(before.files);
    expect(new Uint8Array(await (await getMachineFile("narration:p1"))!.blob.arrayBuffer())).toEqual(new Uint8Array(before.wav));
  });

  it.each(["wav", "edit"] as const)("a failure at the %s save of a first narration leaves no edit and no files", async (where) => {
    faults[where] = true;
    await expect(makeNarration(pack("Some words."), {})).rejects.toThrow();
    faults[where] = false;
    const db = await openDB("norvela-studio");
    const projects = await db.getAllKeys("projects");
    db.close();
    expect(projects).toEqual([]);
    expect(await studioFileIds()).toEqual([]);
    expect(await getMachineFile("narration:p1")).toBeUndefined();
  });
});
