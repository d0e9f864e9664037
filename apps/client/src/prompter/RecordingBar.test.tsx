// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CrewDevicesSheet } from "../record/crew/CrewPrompter";
import { crew, NO_CREW } from "../record/crew/crew";
import { MemoryStorage, type SentMessage } from "../record/crew/crewFakes.testkit";
import { CameraConsentSheet, CrewBanner } from "../record/crew/CrewParts";
import { browserError, camera, FakeRecorder, FakeStream } from "../record/mediaFakes.testkit";
import { usePrompterRecording, type PrompterRecording } from "../record/prompterRecording";
import { ScreenShareSheet, TakeSavedToast } from "../record/RecordingParts";
import { closeRecordingStream, type SavedTake } from "../record/recorder";
import { RecordingOverlays } from "./RecordingBar";

afterEach(() => {
  cleanup();
  crew.state = NO_CREW;
  vi.unstubAllGlobals();
});

const text = (selector: string): string[] => [...document.querySelectorAll(selector)].map((el) => el.textContent ?? "");

describe("the sheets read as written", () => {
  it("screen-share guide", () => {
    render(
      <ScreenShareSheet
        onChoose={() => {}}
        onClose={() => {}}
        readers={[
          { id: "a", name: "iPad", script: true },
          { id: "b", name: "Pixel", script: false },
        ]}
        onReader={() => {}}
      />,
    );
    expect(text(".tb-screen-sheet h2, .tb-screen-sheet p, .tb-screen-sheet li")).toEqual([
      "Record your screen",
      "Norvela records what you share, plus your voice, and your camera too if Record is on. The trick is keeping this script out of the video. Pick the way that suits your desk:",
      "Share one window or one tab. Choose the app you’re showing, not your whole screen. Keep Norvela in its own window beside it, and read from here.",
      "Read from your tablet or phone. Open the same script there and read from it. Press Start here too and leave this window open (don’t minimise it): it listens along, so your captions and clean-up still work.",
      "Two screens. Share the screen you’re showing, and keep Norvela on the other one.",
      "Your browser asks what to share next. Nothing is uploaded: the recording stays on this computer.",
    ]);
    expect(text(".tb-crew-row")).toEqual([
      "iPadThe script will show there, and hide here while you film.Script is on it ✓",
      "PixelLinked and ready to show the script for you.Put the script on it",
    ]);
    expect(text(".tb-screen-actions button")).toEqual(["Not now", "Choose what to share"]);
  });

  it.each([
    ["with peer connections", true, "and send its video straight there. Nothing is uploaded."],
    [
      "in an engine with no peer connections (the desktop window)",
      false,
      "This app can’t send its video, so the take stays in this Studio. Nothing is uploaded.",
    ],
  ])("camera consent %s", (_name, peers, ending) => {
    vi.stubGlobal("RTCPeerConnection", peers ? function RTCPeerConnection() {} : undefined);
    render(
      <CameraConsentSheet
        session={{ hub: { id: "h", name: "Hall Mac" }, camera: 2, cameras: [1, 2], scriptId: "s" }}
        onAllow={() => {}}
        onDecline={() => {}}
      />,
    );
    expect(screen.getByRole("dialog", { name: "Use this device's camera" })).toBeTruthy();
    expect(text(".tb-screen-sheet h2, .tb-screen-sheet p, .tb-screen-sheet button")).toEqual([
      "Film with this device?",
      "Hall Mac wants to use this device’s camera as Camera 2 in a take. It will start and stop filming when Hall Mac does" +
        (peers ? ", " : ". ") +
        ending,
      "Not now",
      "Turn the camera on",
    ]);
  });

  const hubNotes = [
    "Film with your other devices",
    "This device is the hub: you start and stop the take here, it records the sound, and the finished edit ends up here. Your other devices can show the script, or film a second angle and send it across by themselves.",
    "Turn on Record or Screen here too. The other cameras’ video is added to this device’s take, so there has to be one.",
    "To change camera mid-take, put a cue in the script: [camera 2], [camera 1] or [screen]. The script turns red just before, then moves to that device, and Studio makes the cut for you. Video goes straight between your devices over Wi-Fi and is never uploaded.",
  ];
  it.each([
    ["with peer connections", true, hubNotes],
    [
      "in an engine with no peer connections",
      false,
      [
        ...hubNotes.slice(0, 2),
        "This app can’t take in other cameras’ video: it has no peer-to-peer connections. Each camera keeps its take in its own Studio.",
        ...hubNotes.slice(2),
      ],
    ],
  ])("crew devices sheet %s", (_name, peers, notes) => {
    vi.stubGlobal("RTCPeerConnection", peers ? function RTCPeerConnection() {} : undefined);
    crew.patch({
      devices: { p: { id: "p", name: "Pixel", kind: "phone", lastSeen: Date.now(), clockDelta: 0, status: null } },
      roles: { p: "camera" },
    });
    render(<CrewDevicesSheet recording={false} onClose={() => {}} />);
    expect(text(".tb-screen-sheet h2, .tb-screen-sheet > p")).toEqual(notes);
  });
});

describe("toasts, banner and warning", () => {
  const take = (extra: Partial<SavedTake>) => ({ id: "t1", duration: 65.4, ...extra }) as SavedTake;

  it.each([
    ["camera take", {}, "Take saved · 01:05"],
    [
      "screen take",
      { screen: { mime: "video/webm", width: 1, height: 1, size: 1, sound: false } },
      "Screen take saved · 01:05",
    ],
    [
      "take that lost pictures",
      { lostPictures: true },
      "Take saved · 01:05 · the computer was busy, so some pictures were left out",
    ],
    ["take whose sound starts late", { soundLate: 1.2 }, "Take saved · 01:05 · its first 1.2 s have no sound"],
    [
      "take whose file is shorter than it ran",
      { heldSeconds: 48.2 },
      "Take saved · 01:05 · the computer was busy, so only 48.2 s of it was recorded",
    ],
    [
      "take short of time and pictures",
      { heldSeconds: 8.1, lostPictures: true },
      "Take saved · 01:05 · the computer was busy, so only 8.1 s of it was recorded, and some pictures were left out",
    ],
    // A take without its picture or its sound isn't announced with a length: it says what was lost, as an alert.
    [
      "take without its picture",
      { missing: "picture" as const, lostPictures: true },
      "Take saved without its picture · the computer was too busy to record it in time. Take it again to have it.",
    ],
    [
      "take without its sound",
      { missing: "sound" as const },
      "Take saved without its sound · the computer was too busy to record it in time. Take it again to have it.",
    ],
  ])("%s saved", (_name, extra, first) => {
    render(
      <MemoryRouter>
        <TakeSavedToast take={take(extra)} onClose={() => {}} />
      </MemoryRouter>,
    );
    expect(text(".tb-toast > span")).toEqual([first]);
    expect(screen.getByText((_, el) => el?.classList.contains("tb-toast") ?? false).getAttribute("role")).toBe(
      "missing" in extra ? "alert" : "status",
    );
    expect(screen.getByRole("link", { name: "Edit in Studio" }).getAttribute("href")).toBe("/studio/new/t1");
    expect(screen.getByRole("button", { name: "Dismiss" }).textContent).toBe("×");
  });

  const cantSend = "Camera 2 for Hall Mac · this app can’t send its video, so the take stays in its Studio";
  it.each([
    ["recording", true, true, { sent: 10, total: null, done: false }, "Camera 2 for Hall Mac"],
    [
      "sending, total unknown",
      false,
      true,
      { sent: 2_500_000, total: null, done: false },
      "Camera 2 for Hall Mac · sending 2.5 MB",
    ],
    [
      "sending",
      false,
      true,
      { sent: 2_500_000, total: 12_000_000, done: false },
      "Camera 2 for Hall Mac · sending 2.5 MB of 12 MB",
    ],
    ["sent", false, true, { sent: 5, total: 5, done: true }, "Camera 2 for Hall Mac · video sent"],
    // An engine with no peer connections never shows a transfer that can't happen.
    ["recording with no peer connections", true, false, null, cantSend],
    ["after a take with no peer connections", false, false, null, cantSend],
  ])("banner while %s", (_name, recording, peers, sending, line) => {
    vi.stubGlobal("RTCPeerConnection", peers ? function RTCPeerConnection() {} : undefined);
    crew.patch({ session: { hub: { id: "h", name: "Hall Mac" }, camera: 2, cameras: [1, 2], scriptId: "s" }, sending });
    render(<CrewBanner recording={recording} />);
    const banner = document.querySelector(".tb-crew-banner")!;
    const leave = banner.querySelector("button");
    expect(leave?.textContent ?? null).toBe(recording ? null : "Leave");
    leave?.remove();
    expect(banner.textContent).toBe(line);
  });

  it("warns about sharing the whole screen", () => {
    const recording = {
      on: false,
      screen: true,
      surface: "monitor",
      stream: null,
      screenStream: null,
      saved: null,
      error: null,
      available: false,
    } as unknown as PrompterRecording;
    render(
      <RecordingOverlays
        recording={recording}
        scriptId="s"
        phase="idle"
        dialogOpen={false}
        guideOpen={false}
        onGuideClose={() => {}}
      />,
    );
    expect(text(".tb-screen-warn")).toEqual([
      "You’re sharing your whole screen. If this window is on that screen, your script will be in the video. Read from your tablet, move Norvela to another screen, or turn Screen off and share one window instead.",
    ]);
  });
});

describe("a device chosen as a camera", () => {
  const session = { hub: { id: "h", name: "Hall Mac" }, camera: 2, cameras: [1, 2], scriptId: "s" };
  const script = { id: "s", title: "Launch", body: "one two" } as Parameters<typeof usePrompterRecording>[0]["script"];
  let sent: SentMessage[];

  /** The prompter's recording as the page has it, under the overlays the page shows. */
  function Prompter() {
    const recording = usePrompterRecording({ phase: "idle", cursor: 0, script, onScreenLost: () => {} });
    return (
      <MemoryRouter>
        <RecordingOverlays
          recording={recording}
          scriptId="s"
          phase="idle"
          dialogOpen={false}
          guideOpen={false}
          onGuideClose={() => {}}
        />
      </MemoryRouter>
    );
  }

  function device(kinds: string[], open: string | null) {
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    vi.stubGlobal("MediaStream", FakeStream);
    // jsdom plays no media.
    vi.spyOn(HTMLMediaElement.prototype, "play").mockRejectedValue(new Error("no media"));
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    FakeRecorder.supported = new Set(["video/webm;codecs=vp8,opus", "audio/webm;codecs=opus"]);
    const getUserMedia = async () => {
      if (open) throw browserError(open);
      return camera();
    };
    const enumerateDevices = async () => kinds.map((kind) => ({ kind }));
    Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia, enumerateDevices }, configurable: true });
    sent = [];
    const store = new MemoryStorage();
    crew.start(
      {
        send: (m) => sent.push({ ...m, from: "camera" } as SentMessage),
        device: () => ({ id: "camera", name: "Pixel", kind: "phone", model: "", appVersion: "1" }),
        now: () => Date.now(),
        session: () => store,
        local: () => null,
        isRecording: () => false,
      },
      () => {},
    );
    act(() => crew.patch({ session }));
  }

  afterEach(async () => {
    cleanup();
    crew.stop();
    closeRecordingStream();
    // A recorder stopped as the stream closes hands over its last slice a moment later.
    await FakeRecorder.settled();
    vi.restoreAllMocks();
    Reflect.deleteProperty(navigator, "mediaDevices");
  });

  const noCameraWords = [
    "Film with this device?",
    "Hall Mac wants to use this device’s camera as Camera 2 in a take. No camera found on this device. It can’t film for Hall Mac.",
    "Not now",
  ];
  const sheetWords = () => text(".tb-screen-sheet h2, .tb-screen-sheet p, .tb-screen-sheet button");

  it.each([
    ["lists no camera", ["audioinput"], null],
    // The list names a camera the open then can't find.
    ["finds none when it opens the camera", ["videoinput", "audioinput"], "NotFoundError"],
  ])("that %s offers only Not now, which leaves the crew and tells the hub", async (_name, kinds, open) => {
    device(kinds, open);
    render(<Prompter />);
    if (open) {
      fireEvent.click(await screen.findByRole("button", { name: "Turn the camera on" }));
      await screen.findByRole("alert");
    }
    await waitFor(() => expect(sheetWords()).toEqual(noCameraWords));
    expect(screen.queryByRole("button", { name: "Turn the camera on" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(crew.state.session).toBeNull();
    expect(sent.at(-1)).toMatchObject({ type: "crew-note", to: "h", note: { kind: "status", camera: null } });
    expect(screen.queryByRole("dialog", { name: "Use this device's camera" })).toBeNull();
  });

  it("with a camera offers to turn it on, and does", async () => {
    device(["videoinput", "audioinput"], null);
    render(<Prompter />);
    fireEvent.click(await screen.findByRole("button", { name: "Turn the camera on" }));
    await waitFor(() => expect(document.querySelector(".tb-preview")).not.toBeNull());
    expect(screen.queryByRole("dialog", { name: "Use this device's camera" })).toBeNull();
    expect(crew.state.session).toEqual(session);
  });
});
