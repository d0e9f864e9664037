// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getStudioFile, type VoiceOver } from "../../record/studioDb";
import { VoiceOverDialog } from "./VoiceOverDialog";

const fake = vi.hoisted(() => ({
  speak: vi.fn(),
  speakMine: vi.fn(),
  profile: null as null | { voice: object },
}));

vi.mock("../../voices/speak", () => ({ speakWithVoice: fake.speak }));
vi.mock("../../voices/myVoice", () => ({ speakInMyVoice: fake.speakMine }));
vi.mock("../../voices/myVoiceStore", () => ({
  loadMyVoice: async () => fake.profile,
  onMyVoiceChange: () => () => {},
}));
vi.mock("../../voices/MyVoiceDialog", () => ({
  MyVoiceDialog: (p: { onClose(): void }) => (
    <button type="button" onClick={p.onClose}>
      finish set-up
    </button>
  ),
}));

const seconds = (n: number) => ({ samples: new Float32Array(24_000 * n).fill(0.1), rate: 24_000 });

beforeEach(() => {
  fake.profile = null;
  fake.speak.mockImplementation(async (_t: string, _v: string, _s: number, progress?: (r: unknown) => void) => {
    progress?.({ label: "Speaking", fraction: 0.5 });
    return seconds(2);
  });
  fake.speakMine.mockResolvedValue(seconds(3));
  URL.createObjectURL = vi.fn(() => `blob:${Math.random()}`);
  URL.revokeObjectURL = vi.fn();
  HTMLMediaElement.prototype.play = vi.fn(async () => {});
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const typeText = (t: string) => fireEvent.change(screen.getByLabelText("Voice-over text"), { target: { value: t } });
const voiceSelect = () => screen.getByLabelText("Voice") as HTMLSelectElement;

describe("voice-over dialog", () => {
  it("offers the voices by accent and keeps the buttons off until there is text", async () => {
    render(<VoiceOverDialog at={4} onAdd={() => {}} onClose={() => {}} />);
    expect(screen.getByRole("dialog", { name: "Voice-over" })).toBeTruthy();
    expect(screen.getByText("Add a voice-over")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText("Voice-over text"));
    const groups = [...voiceSelect().querySelectorAll("optgroup")].map((g) => [g.label, [...g.querySelectorAll("option")].map((o) => o.textContent)]);
    expect(groups[0]).toEqual(["Your voice", ["Set up my voice…"]]);
    expect(groups[1]).toEqual(["American", ["Heart (female)", "Bella (female)", "Nicole (female)", "Michael (male)", "Fenrir (male)", "Puck (male)"]]);
    expect(groups[2][0]).toBe("British");
    expect(voiceSelect().value).toBe("af_heart");
    expect(screen.getByText("Speed 1.00×")).toBeTruthy();
    typeText("   ");
    expect((screen.getByText("▶ Listen") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText("Add at playhead") as HTMLButtonElement).disabled).toBe(true);
  });

  it("synthesises once for Listen then Add, and again after a speed change", async () => {
    const onAdd = vi.fn();
    render(<VoiceOverDialog at={4.5} onAdd={onAdd} onClose={() => {}} />);
    typeText("  Hello there.  ");
    await act(async () => fireEvent.click(screen.getByText("▶ Listen")));
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    await act(async () => fireEvent.click(screen.getByText("Add at playhead")));
    expect(fake.speak).toHaveBeenCalledTimes(1);
    expect(fake.speak.mock.calls[0].slice(0, 3)).toEqual(["Hello there.", "af_heart", 1]);
    await waitFor(() => expect(onAdd).toHaveBeenCalledTimes(1));
    const added: VoiceOver = onAdd.mock.calls[0][0];
    expect(added).toMatchObject({ text: "Hello there.", voice: "af_heart", speed: 1, start: 4.5, length: 2 });
    const file = await getStudioFile(added.fileId);
    expect(file).toMatchObject({ name: "voice-over.wav", type: "audio/wav" });

    fireEvent.change(screen.getByRole("slider"), { target: { value: "1.1" } });
    expect(screen.getByText("Speed 1.10×")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Add at playhead")));
    expect(fake.speak).toHaveBeenCalledTimes(2);
    expect(fake.speak.mock.calls[1][2]).toBe(1.1);
    await waitFor(() => expect(onAdd).toHaveBeenCalledTimes(2));
    expect(onAdd.mock.calls[1][0].fileId).not.toBe(added.fileId);
  });

  it("replaces an edited line keeping its id and start, with a new file and no speaker", async () => {
    const editing: VoiceOver = { id: "vo1", fileId: "old", text: "Old", voice: "bm_george", speed: 0.9, start: 12, length: 1, speaker: "Host" };
    const onAdd = vi.fn();
    render(<VoiceOverDialog at={40} editing={editing} onAdd={onAdd} onClose={() => {}} />);
    expect(screen.getByText("Edit voice-over")).toBeTruthy();
    expect(voiceSelect().value).toBe("bm_george");
    expect(screen.getByText("Speed 0.90×")).toBeTruthy();
    typeText("New words");
    await act(async () => fireEvent.click(screen.getByText("Replace")));
    await waitFor(() => expect(onAdd).toHaveBeenCalled());
    const v: VoiceOver = onAdd.mock.calls[0][0];
    expect(v).toMatchObject({ id: "vo1", start: 12, text: "New words", voice: "bm_george", speed: 0.9, length: 2 });
    expect(v.fileId).not.toBe("old");
    expect(v).not.toHaveProperty("speaker");
  });

  it("shows a voice error in the dialog, or the general text without one", async () => {
    fake.speak.mockRejectedValueOnce(new Error("The voice model couldn’t be loaded.")).mockRejectedValueOnce(new Error(""));
    const onAdd = vi.fn();
    render(<VoiceOverDialog at={0} onAdd={onAdd} onClose={() => {}} />);
    typeText("Hi");
    await act(async () => fireEvent.click(screen.getByText("Add at playhead")));
    expect(screen.getByRole("alert").textContent).toBe("The voice model couldn’t be loaded.");
    await act(async () => fireEvent.click(screen.getByText("▶ Listen")));
    expect(screen.getByRole("alert").textContent).toBe("The voice couldn’t be made. Check your connection and try again.");
    expect(onAdd).not.toHaveBeenCalled();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it("opens the set-up from the list without changing the voice, and picks My voice once there is one", async () => {
    render(<VoiceOverDialog at={0} onAdd={() => {}} onClose={() => {}} />);
    fireEvent.change(voiceSelect(), { target: { value: "bm_fable" } });
    fireEvent.change(voiceSelect(), { target: { value: "setup" } });
    await screen.findByText("finish set-up");
    expect(voiceSelect().value).toBe("bm_fable");
    fake.profile = { voice: {} };
    await act(async () => fireEvent.click(screen.getByText("finish set-up")));
    await waitFor(() => expect(screen.queryByText(/^Speed/)).toBeNull());
    expect(screen.getByText("Read in your voice on this device, and marked as AI on your timeline. Change voice settings in My voice.")).toBeTruthy();
  });

  it("speaks in the user's voice with the stored profile", async () => {
    fake.profile = { voice: { t: 1 } };
    const onAdd = vi.fn();
    render(<VoiceOverDialog at={2} editing={{ id: "m", fileId: "f", text: "x", voice: "me", speed: 1, start: 1, length: 1 }} onAdd={onAdd} onClose={() => {}} />);
    await screen.findByText("My voice settings");
    await act(async () => fireEvent.click(screen.getByText("Replace")));
    expect(fake.speakMine).toHaveBeenCalledWith(fake.profile, "x", expect.any(Function));
    await waitFor(() => expect(onAdd).toHaveBeenCalled());
    expect(onAdd.mock.calls[0][0]).toMatchObject({ voice: "me", length: 3 });
  });
});
