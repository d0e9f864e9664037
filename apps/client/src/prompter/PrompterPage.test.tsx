// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createMemoryRouter, RouterProvider } from "react-router";
import { writeStored } from "../lib/stored";
import { DEV_KEY } from "../lib/platform";
import { RESUME_KEY, TABLET_KEYS } from "../tablet/store";
import { crew, NO_CREW } from "../record/crew/crew";
import { display, FakeRecorder, FakeStream, microphone } from "../record/mediaFakes.testkit";
import { closeRecordingStream, closeScreenStream } from "../record/recorder";
import { PrompterPage } from "./PrompterPage";

const BODY = "First paragraph words here.\n\nSecond paragraph [pause] more words.\n\nThird one.";

function show(id = "s1", title = "A short title") {
  writeStored(TABLET_KEYS.scripts, [{ id: "s1", title, folder: "", tags: [], body: BODY, createdAt: 1, updatedAt: 1 }]);
  const router = createMemoryRouter([{ path: "/prompter/play/:id", element: <PrompterPage /> }], {
    initialEntries: ["/prompter/play/" + id],
  });
  return render(<RouterProvider router={router} />);
}

class StandInRecognition {
  start() {}
  abort() {}
}

beforeEach(() => {
  localStorage.clear();
  for (const key of [TABLET_KEYS.scripts, TABLET_KEYS.settings, TABLET_KEYS.mic, TABLET_KEYS.pairing, RESUME_KEY]) {
    writeStored(key, null);
  }
  writeStored(TABLET_KEYS.mic, "unknown");
  writeStored(DEV_KEY, null);
  Object.defineProperty(window, "innerWidth", { value: 1024, configurable: true });
});

afterEach(() => {
  cleanup();
  delete (window as unknown as { SpeechRecognition?: unknown }).SpeechRecognition;
});

describe("prompter screen", () => {
  test("a script not on this device", () => {
    show("gone");
    expect(screen.getByRole("heading").textContent).toBe("This script isn't on this device yet.");
    expect(screen.getByText("If you just sent it from your desktop, it arrives as soon as the two are connected.")).toBeTruthy();
    expect(screen.getByRole("link", { name: "‹ Scripts" }).getAttribute("href")).toBe("/prompter");
  });

  test("a refused microphone: the notice and the struck Voice", () => {
    writeStored(TABLET_KEYS.mic, "denied");
    show();
    const banner = screen.getByRole("status");
    expect(banner.textContent).toBe("Microphone is off, so Norvela will auto-scroll at 150 wpm.Allow microphone");
    expect(banner.querySelector("b")?.textContent).toBe("Microphone is off,");
    const voice = screen.getByRole("button", { name: "Voice" });
    expect(voice.className).toBe("struck");
    expect(voice.getAttribute("aria-pressed")).toBe("true");
  });

  test("a picked-up take: paused at its paragraph with its time, and Start over", () => {
    writeStored(RESUME_KEY, { scriptId: "s1", title: "A short title", cursor: 6, elapsedMs: 42_500, savedAt: Date.now() });
    show();
    const banner = screen.getByRole("status");
    expect(banner.textContent).toBe("Picked up where you left off: ¶2 · 00:42.Start over");
    expect(screen.getByRole("button", { name: "Resume" })).toBeTruthy();
    expect(document.querySelectorAll(".pr-w.pr-s")).toHaveLength(6);
    act(() => screen.getByRole("button", { name: "Start over" }).click());
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button", { name: "Start" })).toBeTruthy();
    expect(document.querySelectorAll(".pr-w.pr-s")).toHaveLength(0);
  });

  test("a long title is cut to 26 capitals and an ellipsis, with the reading time", () => {
    writeStored(TABLET_KEYS.settings, { mode: "auto" });
    show("s1", "Thirty characters of title ok");
    expect(document.querySelector(".tb-top-title")?.textContent).toBe("THIRTY CHARACTERS OF TITLE… · 0:04");
    expect(screen.getByRole("link", { name: "Not paired" }).getAttribute("href")).toBe("/prompter/pair");
  });

  test("the microphone dialog on a first voice start; auto-scroll instead starts the countdown", () => {
    (window as unknown as { SpeechRecognition: unknown }).SpeechRecognition = StandInRecognition;
    writeStored(DEV_KEY, { panel: false, webSpeech: true, simulatedVoice: false });
    show();
    act(() => screen.getByRole("button", { name: "Start" }).click());
    const dialog = screen.getByRole("dialog", { name: "Microphone permission" });
    expect(dialog.textContent).toContain("Norvela needs to hear you so it can follow you.");
    expect(dialog.textContent).toContain("01Speech is matched to your script on this tablet.");
    expect(dialog.textContent).toContain("02Nothing is uploaded, and nothing is saved unless you turn on Record.");
    expect(dialog.textContent).toContain("03The mic is only on while the prompter is live.");
    expect((document.querySelector(".pr-text") as HTMLElement).style.opacity).toBe("0.2");
    expect(document.querySelector(".tb-bar")).toBeNull();
    act(() => screen.getByRole("button", { name: "Use auto-scroll instead" }).click());
    expect(document.querySelector(".tb-count-num")?.textContent).toBe("3");
    expect(document.querySelector(".tb-count-cap")?.textContent).toBe("AUTO-SCROLL STARTS AT 150 WPM");
    expect((document.querySelector(".pr-text") as HTMLElement).style.opacity).toBe("0.22");
  });

  test("bar controls: pace within limits, size, width steps, font, mirror and flip", () => {
    writeStored(TABLET_KEYS.settings, { mode: "auto" });
    show();
    const click = (name: string | RegExp) => act(() => screen.getByRole("button", { name }).click());
    click("Faster");
    expect(screen.getByText("160 wpm")).toBeTruthy();
    click("Larger text");
    expect(screen.getByText("48")).toBeTruthy();
    click(/^WIDTH\s*80%$/);
    expect(screen.getByRole("button", { name: /^WIDTH\s*90%$/ })).toBeTruthy();
    click(/^FONT\s*Atkinson$/);
    expect(document.querySelector(".pr-text")?.className).toBe("pr-text pr-dys");
    click(/^MIRROR\s*Off$/);
    click(/^FLIP\s*Off$/);
    expect((document.querySelector(".pr-flip") as HTMLElement).style.transform).toBe("scale(-1, -1)");
    // What the reader changed here becomes the next screen's start.
    const saved = JSON.parse(localStorage.getItem(TABLET_KEYS.settings) || "{}");
    expect(saved).toMatchObject({ defaultSize: 48, widthPct: 90, mirror: true, flip: true, mode: "auto", defaultWpm: 150 });
  });
});

describe("recording on the prompter screen", () => {
  afterEach(() => {
    closeRecordingStream();
    closeScreenStream();
    crew.state = NO_CREW;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  test("the whole-screen warning stands while sharing a monitor and steps aside for the devices sheet", async () => {
    FakeRecorder.supported = new Set(["video/webm;codecs=vp8,opus", "audio/webm;codecs=opus"]);
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    vi.stubGlobal("MediaStream", FakeStream);
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    Object.defineProperty(navigator, "mediaDevices", {
      value: { getUserMedia: async () => microphone(), getDisplayMedia: async () => display(2560, 1440, true, "monitor") },
      configurable: true,
    });
    crew.patch({ devices: { p: { id: "p", name: "Pixel", kind: "phone", lastSeen: Date.now(), clockDelta: null, status: null } } });
    writeStored(TABLET_KEYS.settings, { mode: "auto" });
    show();
    act(() => screen.getByRole("button", { name: "Screen" }).click());
    await act(async () => screen.getByRole("button", { name: "Choose what to share" }).click());
    expect(document.querySelector(".tb-screen-warn")?.textContent).toMatch(/^You’re sharing your whole screen\. /);
    act(() => screen.getByRole("button", { name: "Devices" }).click());
    expect(screen.getByRole("dialog", { name: "Your other devices" })).toBeTruthy();
    expect(document.querySelector(".tb-screen-warn")).toBeNull();
    act(() => screen.getByRole("button", { name: "Done" }).click());
    expect(document.querySelector(".tb-screen-warn")).not.toBeNull();
  });
});
