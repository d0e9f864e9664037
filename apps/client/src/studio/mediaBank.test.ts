// @vitest-environment jsdom
// The media bank tries a file again once a store change may have brought it.
import { expect, it } from "vitest";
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
