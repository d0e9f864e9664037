// @vitest-environment jsdom
// The media bank tries a file again once a store change may have brought it, and lets go of
// every player when the editor closes.
import { expect, it, vi } from "vitest";
import type { StoredFile } from "../record/studioDb";
import { MediaBank } from "./mediaBank";

URL.createObjectURL = () => "blob:test";
URL.revokeObjectURL = () => {};

it("loads a file that arrived after an earlier load found nothing, and only then", async () => {
  const stored = new Map<string, StoredFile>();
  let reads = 0;
  const bank = new MediaBank(async (id) => {
    reads++;
    return stored.get(id);
  });
  expect(await bank.load("cam", "video", true)).toBeNull();
  expect(await bank.load("cam", "video", true)).toBeNull();
  expect(reads).toBe(1);
  stored.set("cam", { id: "cam", name: "cam.mp4", type: "video/mp4", blob: new Blob(["x"]) });
  bank.forgetMissing();
  const item = await bank.load("cam", "video", true);
  expect(item?.el).toBeInstanceOf(HTMLVideoElement);
  expect((item?.el as HTMLVideoElement).muted).toBe(true);
  expect(reads).toBe(2);
  // A file that was found is kept, not read again.
  bank.forgetMissing();
  expect(await bank.load("cam", "video")).toBe(item);
  expect(reads).toBe(2);
});

it("leaves no element holding its file once disposed, so the engine ends each player at once", async () => {
  const files = ["cam", "screen", "music"];
  const bank = new MediaBank(async (id) => ({ id, name: id, type: "video/webm", blob: new Blob([id]) }));
  const items = await Promise.all([
    bank.load("cam", "video"),
    bank.load("screen", "video", true),
    bank.load("music", "audio"),
    bank.load("logo", "image"),
  ]);
  const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  bank.dispose();
  const media = items.slice(0, files.length).map((item) => item!.el as HTMLMediaElement);
  for (const el of media) expect(el.getAttribute("src")).toBeNull();
  expect(new Set(load.mock.contexts)).toEqual(new Set(media));
  expect(bank.get("cam")).toBeNull();
  vi.restoreAllMocks();
});
