// @vitest-environment jsdom
// The dialog's recording limits and its way back after a failure, on a fake
// microphone and media recorder with the clock under the test's control.
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MyVoiceDialog } from "./MyVoiceDialog";
import { setCloneWorkerFactoryForTests, type CloneWorkerLike } from "./cloneClient";
import { canStop, meterLevel, MIC_REFUSED, RECORD_LIMIT } from "./voiceRecording";
import { FakeRecorder, installFakeMic, type FakeMic } from "./fakeMic.testkit";

let mic: FakeMic;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "performance"] });
  mic = installFakeMic();
  // The engine starts downloading on Start; here it never answers.
  setCloneWorkerFactoryForTests(
    (): CloneWorkerLike => ({ postMessage() {}, addEventListener() {}, terminate() {} }),
  );
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function toRecordStep() {
  const onClose = vi.fn();
  render(<MyVoiceDialog onClose={onClose} />);
  await advance(50);
  const field = await screen.findByLabelText("Your name (for the consent line)");
  fireEvent.change(field, { target: { value: "  Sam " } });
  fireEvent.click(screen.getByRole("button", { name: "Start" }));
  await flush();
  expect(localStorage.getItem("norvela.myVoiceName")).toBe('"Sam"');
  screen.getByText("I’m Sam, and I agree to Norvela making a copy of my voice for my own videos.");
  return onClose;
}

describe("recording", () => {
  it.each([
    [9.9, false],
    [10, true],
    [59, true],
  ])("Stop at %s s: %s", (s, ok) => expect(canStop(s)).toBe(ok));

  it.each([
    [0, 0],
    [0.05, 0.3],
    [0.5, 1],
  ])("level of a steady %s signal is %s", (v, level) => expect(meterLevel(new Float32Array(1024).fill(v))).toBeCloseTo(level, 6));

  it("Stop is offered from 10 s; at 60 s the recording ends by itself and goes to the check", async () => {
    const onClose = await toRecordStep();
    fireEvent.click(screen.getByRole("button", { name: "● Record" }));
    await flush();
    expect(mic.asked).toEqual([{ audio: { channelCount: 1, echoCancellation: false, noiseSuppression: true, autoGainControl: true } }]);
    expect(FakeRecorder.last?.timeslice).toBe(500);

    await advance(9_900);
    const stop = screen.getByRole("button", { name: "Stop" }) as HTMLButtonElement;
    expect(screen.getByText("9s")).toBeTruthy();
    expect(stop.disabled).toBe(true);
    expect(Number(screen.getByRole("meter", { name: "Level" }).getAttribute("aria-valuenow"))).toBeCloseTo(0.3, 6);
    // Closing is not on offer while recording.
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    await advance(100);
    expect((screen.getByRole("button", { name: "Stop" }) as HTMLButtonElement).disabled).toBe(false);

    FakeRecorder.last!.slice(0);
    FakeRecorder.last!.slice(10);
    await advance((RECORD_LIMIT - 10) * 1000);
    await flush();
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    expect(mic.tracks.every((t) => t.stopped)).toBe(true);
    expect(mic.contexts.every((c) => c.closed)).toBe(true);
    // jsdom cannot decode the recording: the failure shows and the user can record again.
    expect((await screen.findByRole("alert")).textContent).toBe("Norvela couldn’t read that recording. Try again.");
    expect(screen.getByRole("dialog").getAttribute("data-step")).toBe("record");
    expect(screen.getByRole("button", { name: "● Record" })).toBeTruthy();
    // The engine download, still running, keeps its line under the step.
    expect(document.querySelector(".mv-engine")?.textContent).toBe("Getting the voice engine ready…");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("a refused microphone shows how to allow it and records nothing", async () => {
    mic.allowed = false;
    await toRecordStep();
    fireEvent.click(screen.getByRole("button", { name: "● Record" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(MIC_REFUSED);
    expect(FakeRecorder.last).toBeNull();
    expect(mic.tracks).toEqual([]);
  });

  it("closing the dialog while recording stops it and releases the microphone", async () => {
    await toRecordStep();
    fireEvent.click(screen.getByRole("button", { name: "● Record" }));
    await flush();
    await advance(2_000);
    cleanup();
    await flush();
    expect(mic.tracks.length).toBe(1);
    expect(mic.tracks[0].stopped).toBe(true);
    expect(mic.contexts[0].closed).toBe(true);
  });
});
