import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it } from "vitest";
import { deleteProject, listProjects, putProject, putTake, type Take } from "../../record/studioDb";
import { downloadBaseName, extensionOf, openTake, sizeText, takeDownloads } from "./homeRules";

const take = (over: Partial<Take> = {}): Take =>
  ({
    id: "t1",
    scriptId: "s",
    title: "Intro: take #2",
    scriptBody: "",
    createdAt: 1,
    duration: 3,
    mime: "video/webm;codecs=vp9,opus",
    width: 1280,
    height: 720,
    size: 10,
    status: "ready",
    timeline: { duration: 3, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
    ...over,
  }) as Take;

describe("sizes", () => {
  it.each([
    [1_500_000_000, "1.5 GB"],
    [1_000_000_001, "1.0 GB"],
    [1_000_000_000, "1000 MB"],
    [2_400_000, "2 MB"],
    [1_000_000, "1000 KB"],
    [999_999, "1000 KB"],
    [999, "1 KB"],
    [0, "1 KB"],
    [1_499, "1 KB"],
    [1_500, "2 KB"],
  ])("%i bytes → %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("download names", () => {
  it.each([
    ["Intro: take #2", "Intro take 2"],
    ["  ", "take"],
    ["Café ☕ — ünïcode", "Caf   ncode"],
    ["a_b-c d", "a_b-c d"],
    ["!!!", "take"],
  ])("%j → %j", (title, base) => {
    expect(downloadBaseName(title)).toBe(base);
  });

  it.each([
    ["video/webm;codecs=vp9,opus", "webm"],
    ["video/mp4;codecs=avc1", "mp4"],
    ["audio/mp4", "m4a"],
    ["audio/webm;codecs=opus", "webm"],
    ["", "webm"],
  ])("%s → .%s", (mime, ext) => {
    expect(extensionOf(mime)).toBe(ext);
  });

  it("names one file for a camera take and two, screen first, for screen takes", () => {
    const screen = { mime: "video/mp4", width: 1920, height: 1080, size: 5, sound: true };
    expect(takeDownloads(take())).toEqual([{ fileId: "t1", name: "Intro take 2.webm", delay: 0 }]);
    expect(takeDownloads(take({ screen, mime: "audio/webm" }))).toEqual([
      { fileId: "t1:screen", name: "Intro take 2 - screen.mp4", delay: 0 },
      { fileId: "t1", name: "Intro take 2 - voice.webm", delay: 600 },
    ]);
    expect(takeDownloads(take({ screen, camera: true }))[1].name).toBe("Intro take 2 - camera.webm");
  });
});

describe("opening a take", () => {
  beforeEach(async () => {
    for (const p of await listProjects()) await deleteProject(p.id);
  });

  it("makes one edit for a take and opens it again the second time", async () => {
    await putTake(take({ id: "once" }));
    const first = await openTake("once");
    const second = await openTake("once");
    expect(first).toBeTruthy();
    expect(second).toBe(first);
    const all = await listProjects();
    expect(all).toHaveLength(1);
    expect(all[0].clips[0].takeId).toBe("once");
  });

  it("makes one edit when the take is opened twice at once", async () => {
    await putTake(take({ id: "twice" }));
    const [a, b] = await Promise.all([openTake("twice"), openTake("twice")]);
    expect(a).toBeTruthy();
    expect(b).toBe(a);
    expect(await listProjects()).toHaveLength(1);
  });

  it("opens the most recently changed of several edits holding the take", async () => {
    await putTake(take({ id: "shared" }));
    const a = (await openTake("shared"))!;
    const [pa] = await listProjects();
    await putProject({ ...pa, id: "b", title: "B" });
    await new Promise((r) => setTimeout(r, 5));
    await putProject({ ...pa, title: "A again" });
    expect(await openTake("shared")).toBe(a);
    await new Promise((r) => setTimeout(r, 5));
    await putProject({ ...pa, id: "b", title: "B again" });
    expect(await openTake("shared")).toBe("b");
  });

  it("answers none for a take that isn't stored and makes no edit", async () => {
    expect(await openTake("missing")).toBeNull();
    expect(await listProjects()).toHaveLength(0);
  });
});
