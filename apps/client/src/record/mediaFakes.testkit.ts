// Stand-ins for the browser's capture and recorder objects in unit tests: tracks,
// streams, a recorder that hands out slices on demand and a scriptable getUserMedia.

export class FakeTrack extends EventTarget {
  readyState: "live" | "ended" = "live";
  stops = 0;
  constructor(
    readonly kind: "audio" | "video",
    private settings: Record<string, unknown> = {},
  ) {
    super();
  }
  getSettings() {
    return this.settings;
  }
  stop() {
    this.stops++;
    this.readyState = "ended";
  }
  /** What the browser does when the user ends a share from its own control. */
  end() {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

export class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks() {
    return this.tracks.slice();
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === "video");
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
}

export const camera = (width = 1920, height = 1080) =>
  new FakeStream([new FakeTrack("video", { width, height }), new FakeTrack("audio")]);
export const microphone = () => new FakeStream([new FakeTrack("audio")]);
export const display = (width = 2560, height = 1440, sound = true, surface = "window") =>
  new FakeStream([new FakeTrack("video", { width, height, displaySurface: surface }), ...(sound ? [new FakeTrack("audio")] : [])]);

export class FakeRecorder extends EventTarget {
  static supported = new Set<string>();
  static made: FakeRecorder[] = [];
  /** What `mimeType` reports; null reports the asked type, "" reports none. */
  static reports: string | null = null;
  static isTypeSupported(type: string) {
    return FakeRecorder.supported.has(type);
  }
  state: "inactive" | "recording" | "paused" = "inactive";
  mimeType: string;
  timeslice: number | null = null;
  constructor(
    readonly stream: FakeStream,
    readonly options: MediaRecorderOptions = {},
  ) {
    super();
    this.mimeType = FakeRecorder.reports ?? options.mimeType ?? "";
    FakeRecorder.made.push(this);
  }
  start(timeslice?: number) {
    this.timeslice = timeslice ?? null;
    this.state = "recording";
  }
  pause() {
    this.state = "paused";
  }
  resume() {
    this.state = "recording";
  }
  /** One slice, as the browser hands it over. */
  slice(blob: Blob) {
    const e = new Event("dataavailable") as Event & { data: Blob };
    e.data = blob;
    this.dispatchEvent(e);
  }
  stop() {
    this.state = "inactive";
    setTimeout(() => {
      this.slice(new Blob([`last-${this.options.mimeType ?? ""}`]));
      this.dispatchEvent(new Event("stop"));
    }, 5);
  }
}

export const browserError = (name: string, message = "") => Object.assign(new Error(message), { name });
