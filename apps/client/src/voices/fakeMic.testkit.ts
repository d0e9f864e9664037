// Test support: a fake microphone, media recorder and analyser for the
// recording and the dialog, with the tracks and contexts they opened.
import { vi } from "vitest";

export class FakeRecorder {
  static last: FakeRecorder | null = null;
  state = "inactive";
  mimeType = "audio/webm;codecs=opus";
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  private stopListeners: (() => void)[] = [];
  timeslice = 0;
  constructor(public stream: unknown) {
    FakeRecorder.last = this;
  }
  start(timeslice: number) {
    this.timeslice = timeslice;
    this.state = "recording";
  }
  slice(bytes: number) {
    this.ondataavailable?.({ data: new Blob([new Uint8Array(bytes)]) });
  }
  addEventListener(_: "stop", cb: () => void) {
    this.stopListeners.push(cb);
  }
  stop() {
    this.state = "inactive";
    this.slice(3);
    this.stopListeners.forEach((cb) => cb());
  }
}

export interface FakeMic {
  tracks: { stopped: boolean; stop(): void }[];
  contexts: { closed: boolean }[];
  asked: MediaStreamConstraints[];
  allowed: boolean;
}

/** Stubs the microphone, recorder, audio context and a WebGPU adapter without "shader-f16". */
export function installFakeMic(): FakeMic {
  FakeRecorder.last = null;
  const mic: FakeMic = { tracks: [], contexts: [], asked: [], allowed: true };
  const track = () => {
    const t = { stopped: false, stop: () => (t.stopped = true) };
    mic.tracks.push(t);
    return t;
  };
  vi.stubGlobal("navigator", {
    ...navigator,
    gpu: { requestAdapter: async () => ({ features: new Set<string>() }) },
    mediaDevices: {
      getUserMedia: async (c: MediaStreamConstraints) => {
        mic.asked.push(c);
        if (!mic.allowed) throw new DOMException("denied", "NotAllowedError");
        return { getTracks: () => [track()] };
      },
    },
  });
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal(
    "AudioContext",
    class {
      closed = false;
      constructor() {
        mic.contexts.push(this);
      }
      createAnalyser() {
        return { fftSize: 0, getFloatTimeDomainData: (a: Float32Array) => a.fill(0.05) };
      }
      createMediaStreamSource() {
        return { connect() {} };
      }
      async close() {
        this.closed = true;
      }
    },
  );
  return mic;
}
