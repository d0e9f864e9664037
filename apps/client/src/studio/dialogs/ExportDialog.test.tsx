// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project } from "../../record/studioDb";
import { newVoiceOverProject } from "../../record/studioDb";
import type { EditPlan } from "../plan";
import { ExportDialog } from "./ExportDialog";
import { resultSizeText } from "./exportRules";

const fake = vi.hoisted(() => ({
  canExport: vi.fn(() => true),
  exportEdit: vi.fn(),
  exportAudio: vi.fn(),
}));

vi.mock("../export", async (importActual) => {
  const real = await importActual<typeof import("../export")>();
  return { ...real, canExport: fake.canExport, exportEdit: fake.exportEdit, exportAudio: fake.exportAudio };
});

const { ExportCancelled } = await import("../export");

const plan = { clips: [], duration: 75, captions: [], removed: 0 } as EditPlan;
const project: Project = { ...newVoiceOverProject("My edit", []), aspect: "16:9" };

/** An export that waits for the test: reports progress, then finishes, fails or sees the abort. */
function controllable() {
  let report: (p: number) => void = () => {};
  let finish: (r: unknown) => void = () => {};
  let fail: (e: unknown) => void = () => {};
  let signal: AbortSignal | undefined;
  const run = vi.fn((_plan: EditPlan, _project: Project, opts: { signal?: AbortSignal; onProgress?: (p: number) => void }) => {
    signal = opts.signal;
    report = (p) => opts.onProgress?.(p);
    return new Promise((resolve, reject) => {
      finish = resolve;
      fail = reject;
      opts.signal?.addEventListener("abort", () => reject(new ExportCancelled()));
    });
  });
  return { run, report: (p: number) => report(p), finish: (r: unknown) => finish(r), fail: (e: unknown) => fail(e), signal: () => signal };
}

const labels = (group: string) => [...screen.getByRole("group", { name: group }).querySelectorAll("button")].map((b) => b.textContent);
const pressed = (group: string) =>
  [...screen.getByRole("group", { name: group }).querySelectorAll("button")].find((b) => b.getAttribute("aria-pressed") === "true")?.textContent;

beforeEach(() => {
  vi.stubGlobal("OfflineAudioContext", class {});
  fake.canExport.mockReturnValue(true);
  URL.createObjectURL = vi.fn(() => "blob:result");
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.clearAllMocks();
});

describe("export dialog", () => {
  it.each([
    [false, false, "Video", ["720p 1280×720", "1080p 1920×1080"]],
    [true, false, "Video", ["720p 1280×720", "1080p 1920×1080", "1440p 2560×1440"]],
    [false, true, "Sound only podcast, narration", ["720p 1280×720", "1080p 1920×1080"]],
  ])("screen %s, voice-only %s: opens on %s with its qualities", (screenTake, voice, first, offered) => {
    render(<ExportDialog plan={plan} project={project} screen={screenTake} voice={voice} onClose={() => {}} />);
    expect(pressed("What to export")).toBe(first);
    if (voice) {
      expect(screen.getByText("01:15 · voices, mixed into one audio file. Made on this device; nothing is uploaded.")).toBeTruthy();
      fireEvent.click(screen.getByText("Video"));
    }
    expect(labels("Quality")).toEqual(offered);
    expect(pressed("Quality")).toBe("1080p 1920×1080");
    expect(screen.getByText("01:15 · 16:9 · with captions. Made on this device; nothing is uploaded.")).toBeTruthy();
  });

  it("gives the length of the file it makes, not of a voice-over running past the end", () => {
    const withLine: Project = {
      ...project,
      music: { fileId: "m", name: "bed.mp3", volume: 0.25 },
      voiceovers: [{ id: "v", fileId: "f", text: "Late line", voice: "af_heart", speed: 1, start: 70, length: 20 }],
    };
    render(<ExportDialog plan={plan} project={withLine} screen={false} voice={false} onClose={() => {}} />);
    expect(screen.getByText("01:15 · 16:9 · with captions · music. Made on this device; nothing is uploaded.")).toBeTruthy();
    fireEvent.click(screen.getByText(/^Sound only/));
    expect(screen.getByText("01:15 · voices and music, mixed into one audio file. Made on this device; nothing is uploaded.")).toBeTruthy();
  });

  it("says so when the browser can't make the file", () => {
    fake.canExport.mockReturnValue(false);
    render(<ExportDialog plan={plan} project={project} screen={false} voice={false} onClose={() => {}} />);
    expect(screen.getByText("This browser can’t make video files. Try Chrome, Edge or Safari.")).toBeTruthy();
    expect(screen.queryByText("Export video")).toBeNull();
  });

  it("shows progress, cancels back to the choices and hides Close while working", async () => {
    const job = controllable();
    fake.exportEdit.mockImplementation(job.run);
    render(<ExportDialog plan={plan} project={project} screen={true} voice={false} onClose={() => {}} />);
    fireEvent.click(screen.getByText(/^1440p/));
    fireEvent.click(screen.getByText("Export video"));
    expect(fake.exportEdit.mock.calls[0][2].quality).toBe(1440);
    await act(async () => job.report(0.426));
    expect(screen.getByRole("progressbar", { name: "Export progress" }).getAttribute("aria-valuenow")).toBe("43");
    expect(screen.getByText("43% · keep this screen open until it finishes.")).toBeTruthy();
    expect(screen.queryByText("Close")).toBeNull();
    await act(async () => fireEvent.click(screen.getByText("Cancel")));
    expect(job.signal()?.aborted).toBe(true);
    expect(screen.getByText("Export video")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows an error and tries the same export again", async () => {
    fake.exportAudio.mockRejectedValueOnce(new Error("The recording for “A” is missing from this device.")).mockRejectedValueOnce(new Error(""));
    render(<ExportDialog plan={plan} project={project} screen={false} voice={true} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByText("Export sound")));
    expect(screen.getByRole("alert").textContent).toBe("The recording for “A” is missing from this device.");
    await act(async () => fireEvent.click(screen.getByText("Try again")));
    expect(fake.exportAudio).toHaveBeenCalledTimes(2);
    expect(fake.exportAudio.mock.calls[1][0]).toBe(plan);
    expect(screen.getByRole("alert").textContent).toBe("The export didn’t finish.");
  });

  it("offers the finished file, shares only when the platform can, and lets it go on close", async () => {
    const discard = vi.fn(async () => {});
    fake.exportEdit.mockResolvedValue({ blob: new Blob([new Uint8Array(2_400_000)], { type: "video/mp4" }), name: "My edit.mp4", discard });
    const share = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, canShare: () => true, share });
    const onClose = vi.fn();
    const view = render(<ExportDialog plan={plan} project={project} screen={false} voice={false} onClose={onClose} />);
    await act(async () => fireEvent.click(screen.getByText("Export video")));
    const link = screen.getByText("Download MP4");
    expect(link.getAttribute("download")).toBe("My edit.mp4");
    expect(link.getAttribute("href")).toBe("blob:result");
    expect(screen.getByText("2 MB")).toBeTruthy();
    expect(document.querySelector("video")).toBeTruthy();
    fireEvent.click(screen.getByText("Share…"));
    expect(share).toHaveBeenCalledWith(expect.objectContaining({ title: "My edit" }));
    fireEvent.click(screen.getByText("Close"));
    expect(onClose).toHaveBeenCalled();
    view.unmount();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:result");
    expect(discard).toHaveBeenCalled();
  });

  it("has no Share… when asking the platform throws", async () => {
    fake.exportAudio.mockResolvedValue({ blob: new Blob(["x"], { type: "audio/mp4" }), name: "a.m4a" });
    vi.stubGlobal("navigator", { ...navigator, canShare: () => { throw new Error("no"); } });
    render(<ExportDialog plan={plan} project={project} screen={false} voice={true} onClose={() => {}} />);
    await act(async () => fireEvent.click(screen.getByText("Export sound")));
    expect(screen.getByText("Download M4A")).toBeTruthy();
    expect(document.querySelector("audio")).toBeTruthy();
    expect(screen.queryByText("Share…")).toBeNull();
    expect(screen.getByText("1 KB")).toBeTruthy();
  });

  it("aborts a running export when the dialog goes", async () => {
    const job = controllable();
    fake.exportEdit.mockImplementation(job.run);
    const view = render(<ExportDialog plan={plan} project={project} screen={false} voice={false} onClose={() => {}} />);
    fireEvent.click(screen.getByText("Export video"));
    view.unmount();
    expect(job.signal()?.aborted).toBe(true);
  });

  it.each([
    [999_999, "1000 KB"],
    [1_000_000, "1000 KB"],
    [2_400_000, "2 MB"],
    [12, "1 KB"],
    [1_500_000_000, "1500 MB"],
  ])("a %i-byte result reads %s", (bytes, text) => {
    expect(resultSizeText(bytes)).toBe(text);
  });
});
