import { expect, test } from "vitest";
import { voicePackStatusText } from "./VoicePackCard";
import type { VoicePackStatus } from "./voicePack";

test.each<[VoicePackStatus, string]>([
  [{ status: "unknown" }, "…"],
  [{ status: "installed", totalBytes: 71_053_214 }, "INSTALLED · 71 MB"],
  [{ status: "downloading", done: 20_971_520, total: 71_053_214 }, "21 of 71 MB"],
  [{ status: "missing", totalBytes: 71_053_214 }, "71 MB"],
  [{ status: "missing", totalBytes: null }, "NOT INSTALLED"],
  [{ status: "error", message: "Download failed (503). Check your connection and try again." }, "DOWNLOAD STOPPED"],
])("status %j reads %s", (status, text) => {
  expect(voicePackStatusText(status)).toBe(text);
});
