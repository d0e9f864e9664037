// Stand-ins for the browser's capture and recorder objects in unit tests: tracks,
// streams, a recorder that hands out slices on demand and a scriptable getUserMedia.

// The test page's own Event: a recorder stopped as a test file ends hands over its last slice
// after the page's globals have gone, and an event of another realm can't be dispatched here.
const PageEvent = Event;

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
    this.dispatchEvent(new PageEvent("ended"));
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
  new FakeStream([
    new FakeTrack("video", { width, height, displaySurface: surface }),
    ...(sound ? [new FakeTrack("audio")] : []),
  ]);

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
  /** One slice, as the browser hands it over; `mediaEnd` as the WebCodecs road tells it. */
  slice(blob: Blob, mediaEnd?: number) {
    const e = new PageEvent("dataavailable") as Event & { data: Blob; mediaEnd?: number };
    e.data = blob;
    if (mediaEnd !== undefined) e.mediaEnd = mediaEnd;
    this.dispatchEvent(e);
  }
  stop() {
    this.state = "inactive";
    const handedOver = new Promise<void>((done) =>
      setTimeout(() => {
        FakeRecorder.stopping.delete(handedOver);
        this.slice(new Blob([`last-${this.options.mimeType ?? ""}`]));
        this.dispatchEvent(new PageEvent("stop"));
        done();
      }, 5),
    );
    FakeRecorder.stopping.add(handedOver);
  }
  private static stopping = new Set<Promise<void>>();
  /** Resolves once every stopped recorder has handed over its last slice. */
  static async settled(): Promise<void> {
    while (FakeRecorder.stopping.size) await Promise.all([...FakeRecorder.stopping]);
  }
}

export const browserError = (name: string, message = "") => Object.assign(new Error(message), { name });

/** Web Locks as one browser keeps them: exclusive, held until the holder's promise settles. */
export class FakeLocks {
  readonly held = new Set<string>();
  private waiting = new Map<string, (() => void)[]>();

  async request(name: string, fn: () => Promise<unknown>): Promise<unknown> {
    while (this.held.has(name))
      await new Promise<void>((ok) => this.waiting.set(name, [...(this.waiting.get(name) ?? []), ok]));
    this.held.add(name);
    try {
      return await fn();
    } finally {
      this.held.delete(name);
      const next = this.waiting.get(name)?.shift();
      next?.();
    }
  }

  async query() {
    return { held: [...this.held].map((name) => ({ name, mode: "exclusive" as const })), pending: [] };
  }

  /** Holds `name` as another page would, until the returned function is called. */
  holdElsewhere(name: string): () => void {
    let release = () => {};
    void this.request(name, () => new Promise<void>((ok) => (release = ok)));
    return () => release();
  }
}
