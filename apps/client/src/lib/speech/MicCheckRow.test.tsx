// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { MicCheckRow } from "./MicCheckRow";

// A microphone whose samples the test sets, behind a fake audio context.
let sample = 0;
let track: EventTarget & { stop: () => void; stopped: boolean };
let refuse = false;
let closed = 0;

class FakeContext {
  createAnalyser() {
    return {
      fftSize: 0,
      getFloatTimeDomainData: (buf: Float32Array) => buf.fill(sample),
    };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    closed++;
    return Promise.resolve();
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  sample = 0;
  refuse = false;
  closed = 0;
  track = Object.assign(new EventTarget(), {
    stopped: false,
    stop() {
      this.stopped = true;
    },
  });
  vi.stubGlobal("AudioContext", FakeContext);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: async () => {
        if (refuse) throw Object.assign(new Error("no"), { name: "NotAllowedError" });
        return { getAudioTracks: () => [track], getTracks: () => [track] };
      },
    },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function startCheck() {
  render(<MicCheckRow />);
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Check mic" }));
  });
}

test("exact zeros for ten seconds: no sound at all, then Check again", async () => {
  await startCheck();
  expect(screen.getByRole("button", { name: "Listening…" })).toHaveProperty("disabled", true);
  expect(screen.getByText("Read a line out loud… the mic is on for this check only")).toBeTruthy();
  await act(async () => {
    vi.advanceTimersByTime(9_900);
  });
  expect(screen.queryByRole("status")).toBeNull();
  await act(async () => {
    vi.advanceTimersByTime(200);
  });
  expect(screen.getByRole("status").textContent).toBe("No sound at all. Is the mic muted or unplugged?");
  expect(screen.getByRole("button", { name: "Check again" })).toBeTruthy();
  expect(screen.getByText("Check that voice tracking can hear you")).toBeTruthy();
  expect(track.stopped).toBe(true);
  expect(closed).toBe(1);
});

test("the level bar follows the loudness and the verdict takes the loudest level", async () => {
  await startCheck();
  sample = 0.1;
  await act(async () => {
    vi.advanceTimersByTime(300);
  });
  const meter = screen.getByRole("meter", { name: "Mic level" });
  expect((meter.firstChild as HTMLElement).style.width).toBe("47%");
  sample = 0.02;
  await act(async () => {
    vi.advanceTimersByTime(10_000);
  });
  expect(screen.getByRole("status").textContent).toBe("Sounds good. Voice tracking will hear you clearly.");
  expect(screen.queryByRole("meter")).toBeNull();
});

test("a disconnect during the check is not replaced by the ten-second verdict", async () => {
  await startCheck();
  sample = 0.2;
  await act(async () => {
    vi.advanceTimersByTime(500);
    track.dispatchEvent(new Event("ended"));
  });
  expect(screen.getByRole("status").textContent).toBe("The mic disconnected during the check.");
  await act(async () => {
    vi.advanceTimersByTime(10_000);
  });
  expect(screen.getByRole("status").textContent).toBe("The mic disconnected during the check.");
});

test("a refused microphone shows the permission sentence at once", async () => {
  refuse = true;
  await startCheck();
  expect(screen.getByRole("status").textContent).toBe(
    "Norvela isn’t allowed to use the mic. Allow it in your browser or device settings.",
  );
  expect(screen.getByRole("button", { name: "Check again" })).toHaveProperty("disabled", false);
});

test("leaving the page stops a running check", async () => {
  await startCheck();
  cleanup();
  expect(track.stopped).toBe(true);
});
