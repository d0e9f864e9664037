// The second recording road, for engines whose MediaRecorder can't turn a camera into
// a file: the camera's frames are encoded with WebCodecs in a worker, the microphone goes
// through the engine's own audio encoder, and both are muxed into a WebM (or fragmented
// MP4) that plays from any cut. It behaves as a MediaRecorder to the take recorder: start
// with a slice length, pause, resume, stop, "dataavailable" and "stop".
import {
  AppendOnlyStreamTarget,
  EncodedAudioPacketSource,
  EncodedPacket,
  EncodedVideoPacketSource,
  Mp4OutputFormat,
  Output,
  WebMOutputFormat,
} from "mediabunny";
import { releaseMedia, showStream } from "../../lib/releaseMedia";
import { sinkStream } from "../../lib/sinkStream";
import { warmUpMedia } from "../../lib/warmMedia";
import {
  addFigure,
  lostPictures,
  newStats,
  sharedNow,
  type CodecRoadStats,
  type ReadFigures,
  type WorkerStats,
} from "./codecStats";
import { FrameSlots } from "./framePace";
import { webmClusterEnd } from "./clusterEnd";
import { SoundPlacer, SoundStamps, TakeClock, opusPacketUs, type SoundPiece } from "./soundStamps";
import { claimTakeSound, endTakeAudio, openSoundTap, takeAudioContext, type SoundBlock, type SoundTap } from "./soundTap";

export interface CodecRoad {
  container: "webm" | "mp4";
  /** The muxer's name for the codec, and the encoder's codec string. */
  video: { name: "vp8" | "vp9" | "avc"; codec: string };
  audio: { name: "opus" | "aac"; codec: string } | null;
  mime: string;
}

export interface CodecRecorderOptions {
  videoBitsPerSecond: number;
  audioBitsPerSecond: number;
  frameRate?: number;
}

/** Messages to the encoding worker; times of `camera`, `pause` and `resume` are on the shared clock. */
export type CodecWorkerIn =
  | { type: "configure"; config: VideoEncoderConfig }
  | { type: "frame"; frame: VideoFrame; key: boolean; sentAt: number }
  | { type: "camera"; track: MediaStreamTrack; frameRate: number; startedAt: number; pausedAt: number | null }
  | { type: "start"; at: number }
  | { type: "pause"; at: number }
  | { type: "resume"; at: number }
  | { type: "flush" };

/** Messages from the encoding worker. */
export type CodecWorkerOut =
  | {
      type: "chunk";
      data: ArrayBuffer;
      key: boolean;
      timestamp: number;
      duration: number;
      decoderConfig?: VideoDecoderConfig;
    }
  | { type: "done-frame"; timestamp: number; dropped: boolean }
  | { type: "camera"; reading: boolean }
  | { type: "stats"; stats: WorkerStats & Partial<ReadFigures> }
  | { type: "flushed" }
  | { type: "error"; message: string };

const FRAME_RATE = 30;
// How far past End take a picture may end: the last one lasts until the next slot of the pace.
const LATE_PICTURE_US = 250_000;
// Frames on their way into the worker's encoder beyond this are dropped rather than
// queued without end (each holds a copy of the picture, 3.7 MB at 720p).
const IN_FLIGHT_MAX = 3;
// How long End take waits for the sound heard before it to come in from a busy page: while
// blocks keep coming it waits on, up to the longest wait.
const SOUND_TAIL_IDLE_MS = 2000;
const SOUND_TAIL_LONGEST_MS = 15_000;

const WEBM_VIDEO = [
  { name: "vp8", codec: "vp8" },
  { name: "vp9", codec: "vp09.00.10.08" },
] as const;
const MP4_VIDEO = [
  { name: "avc", codec: "avc1.42E01F" },
  { name: "avc", codec: "avc1.4D401F" },
] as const;

/** Whether this engine has the parts of the road at all (no probing). */
export function codecRoadExists(): boolean {
  return (
    typeof globalThis.VideoEncoder === "function" &&
    typeof globalThis.VideoFrame === "function" &&
    typeof document !== "undefined"
  );
}

async function videoSupported(codec: string, width: number, height: number, bitrate: number): Promise<boolean> {
  try {
    const r = await VideoEncoder.isConfigSupported({ codec, width, height, bitrate, framerate: FRAME_RATE });
    return r.supported === true;
  } catch {
    return false;
  }
}

async function audioSupported(codec: string, bitrate: number): Promise<boolean> {
  if (typeof globalThis.AudioEncoder !== "function") return false;
  try {
    const r = await AudioEncoder.isConfigSupported({ codec, sampleRate: 48_000, numberOfChannels: 1, bitrate });
    return r.supported === true;
  } catch {
    return false;
  }
}

/**
 * The encoders this engine runs for a picture of this size: WebM with VP8 or VP9 and
 * Opus first, else fragmented MP4 with H.264 and AAC; null when it encodes no video.
 */
export async function findCodecRoad(
  width: number,
  height: number,
  sound: boolean,
  options: CodecRecorderOptions,
): Promise<CodecRoad | null> {
  if (!codecRoadExists()) return null;
  warmUpMedia();
  const tries: {
    container: "webm" | "mp4";
    video: readonly { name: string; codec: string }[];
    audio: CodecRoad["audio"];
  }[] = [
    { container: "webm", video: WEBM_VIDEO, audio: { name: "opus", codec: "opus" } },
    { container: "mp4", video: MP4_VIDEO, audio: { name: "aac", codec: "mp4a.40.2" } },
  ];
  for (const t of tries) {
    for (const video of t.video) {
      if (!(await videoSupported(video.codec, width, height, options.videoBitsPerSecond))) continue;
      const audio =
        sound && t.audio && (await audioSupported(t.audio.codec, options.audioBitsPerSecond)) ? t.audio : null;
      if (sound && !audio) continue;
      const codecs =
        t.container === "webm"
          ? [video.name, audio?.name].filter(Boolean)
          : [video.codec, audio?.codec].filter(Boolean);
      return {
        container: t.container,
        video: video as CodecRoad["video"],
        audio,
        mime: `video/${t.container};codecs=${codecs.join(",")}`,
      };
    }
  }
  return null;
}

type RecorderState = "inactive" | "recording" | "paused";

async function playStream(video: HTMLVideoElement, stream: MediaStream): Promise<void> {
  video.muted = true;
  video.playsInline = true;
  showStream(video, new MediaStream(stream.getVideoTracks()));
  await video.play();
}

// Whether this page's worker reads the camera itself, once a take has found out. Where it
// does, no player of the camera is kept: in the Linux window a live player pushes each
// picture from its own thread into a layer the page's thread may be drawing, and the two
// can wait on each other for good.
let workerReadsCamera: boolean | null = null;

/** Whether takes here read the camera in a worker, with no player of it in the page. */
export function cameraReadInWorker(): boolean {
  return workerReadsCamera === true;
}

/**
 * The camera's picture playing in an element of its own, for the page to take frames from.
 * Starting a camera takes a moment; done when the camera opens, a take's first frames
 * aren't lost to it. Where the worker reads the camera, an element that plays nothing.
 */
export async function playingCamera(stream: MediaStream): Promise<HTMLVideoElement> {
  const video = document.createElement("video");
  if (workerReadsCamera) return video;
  // In the page, out of sight: the Linux window's engine hands a player outside the page
  // each picture through the page's main thread and waits for it, which can lock the page.
  video.setAttribute("aria-hidden", "true");
  video.style.cssText =
    "position:fixed;right:0;bottom:0;width:2px;height:2px;opacity:0.01;pointer-events:none;z-index:-1";
  document.body?.append(video);
  await playStream(video, stream);
  return video;
}

/** Lets go of a camera player from `playingCamera` and takes it out of the page. */
export function releaseCamera(video: HTMLVideoElement): void {
  releaseMedia(video);
  video.remove();
}

export class CodecRecorder extends EventTarget {
  state: RecorderState = "inactive";
  readonly mimeType: string;

  private readonly video: HTMLVideoElement;
  private readonly canvas: HTMLCanvasElement;
  private readonly frameRate: number;
  private output: Output | null = null;
  private videoSource: EncodedVideoPacketSource | null = null;
  private audioSource: EncodedAudioPacketSource | null = null;
  private worker: Worker | null = null;
  private inFlight = 0;
  private flushed: (() => void) | null = null;
  private videoConfigSent = false;
  private audioEncoder: AudioEncoder | null = null;
  private audioCtx: AudioContext | null = null;
  private soundTap: Promise<SoundTap | null> = Promise.resolve(null);
  private soundPlacer: SoundPlacer | null = null;
  private soundHeard: (() => void) | null = null;
  private clock = new TakeClock(0);
  private stoppedAt = 0;
  /** Where the encoded picture ends, in microseconds. */
  private videoEndUs = 0;
  private packets: Promise<void> = Promise.resolve();
  private pending: Uint8Array[] = [];
  /** Seconds of media in the clusters the muxer made, and in those handed on as bytes so far. */
  private clusterEnd: number | undefined;
  private writtenEnd: number | undefined;
  private holdHead = true;
  private sliceTimer: ReturnType<typeof setInterval> | null = null;
  private frameTimer: ReturnType<typeof setInterval> | null = null;
  private emitTimer: ReturnType<typeof setTimeout> | null = null;
  private startedAt = Infinity;
  private pausedAt = 0;
  private pausedTotal = 0;
  private readonly slots: FrameSlots;
  private readonly soundStamps = new SoundStamps();
  private failure: unknown = null;
  private starting: Promise<void> | null = null;
  /** Started (a recorder made ready waits for its start), and stopped or let go for good. */
  private started = false;
  private ended = false;
  private openSoundOnce = () => {};
  private readonly stats: CodecRoadStats;
  private lastTick = 0;
  /** The worker reads the camera itself (see `readInWorker`). */
  private workerReads = false;
  private cameraAnswer: ((reading: boolean) => void) | null = null;
  private letGoOfSink = () => {};

  constructor(
    private readonly stream: MediaStream,
    private readonly road: CodecRoad,
    private readonly options: CodecRecorderOptions,
    /** The camera already playing (see `playingCamera`), so the first frame comes at once. */
    video?: HTMLVideoElement,
  ) {
    super();
    this.mimeType = road.mime;
    this.frameRate = options.frameRate ?? FRAME_RATE;
    this.video = video ?? document.createElement("video");
    this.canvas = document.createElement("canvas");
    this.stats = newStats(road.mime);
    this.slots = new FrameSlots(1e6 / this.frameRate, this.stats);
  }

  /**
   * Starts recording; `startAt` (page time, ms) puts the take's start at a moment already past,
   * such as when the take went live: what the camera and microphone give from then on is kept,
   * however long the encoders take to get going.
   */
  start(timeslice = 1000, startAt?: number): void {
    if (this.state !== "inactive" || this.started || this.ended)
      throw new DOMException("The recorder is already running.", "InvalidStateError");
    this.state = "recording";
    this.started = true;
    this.startedAt = Math.min(startAt ?? Infinity, performance.now());
    this.clock = new TakeClock(this.startedAt);
    if (this.starting) {
      // Made ready before the take: the worker's camera keeps its pictures from the start on.
      if (this.workerReads) this.post({ type: "start", at: performance.timeOrigin + this.startedAt });
      this.openSoundOnce();
    } else this.starting = this.open().catch((err) => this.fail(err));
    this.sliceTimer = setInterval(() => this.emitSlice(), timeslice);
  }

  /**
   * Gets the encoders, the muxer and the worker's camera going before the take starts, so a busy
   * page's take has its picture from its first moment: pictures before the start are left out.
   */
  prepare(): void {
    if (this.started || this.ended || this.starting) return;
    this.starting = this.open().catch((err) => this.fail(err));
  }

  /** Lets go of a recorder made ready for a take that never started. */
  discard(): void {
    if (this.started || this.ended) return;
    this.ended = true;
    void this.finish();
  }

  pause(): void {
    if (this.state !== "recording") return;
    this.state = "paused";
    this.pausedAt = performance.now();
    this.clock.pause(this.pausedAt);
    if (this.workerReads) this.post({ type: "pause", at: performance.timeOrigin + this.pausedAt });
  }

  resume(): void {
    if (this.state !== "paused") return;
    const now = performance.now();
    this.pausedTotal += now - this.pausedAt;
    this.clock.resume(now);
    if (this.workerReads) this.post({ type: "resume", at: performance.timeOrigin + now });
    this.state = "recording";
    this.slots.resumed();
  }

  /** Whether the take lost pictures the camera gave (read once it has stopped). */
  get lostPictures(): boolean {
    return lostPictures(this.stats);
  }

  /** What the file holds, known once it has stopped: whether any picture, and where the heard sound lies. */
  get held(): { picture: boolean; sound: { fromUs: number; toUs: number } | null; endUs: number } {
    return { picture: this.videoEndUs > 0, sound: this.soundSpan, endUs: this.endUs };
  }
  private soundSpan: { fromUs: number; toUs: number } | null = null;
  private endUs = 0;

  /** Stops; `at` (page time, ms) ends the take at a moment already past, such as when End take was pressed. */
  stop(at?: number): void {
    if (this.state === "inactive") return;
    // Ended while paused, the take ends where the pause began, which is take time now once resumed.
    const paused = this.state === "paused";
    if (paused) this.resume();
    this.state = "inactive";
    this.ended = true;
    const now = performance.now();
    this.stoppedAt = paused ? now : Math.max(this.startedAt, Math.min(at ?? Infinity, now));
    this.endUs = this.clock.at(this.stoppedAt) ?? 0;
    // The worker's camera gives no picture past the end.
    if (this.workerReads) this.post({ type: "pause", at: performance.timeOrigin + this.stoppedAt });
    this.soundPlacer?.endAt(this.endUs);
    void this.finish();
  }

  /** Microseconds of recorded time: wall time since the start without the pauses. */
  private mediaNowUs(): number {
    const paused = this.state === "paused" ? performance.now() - this.pausedAt : 0;
    return Math.max(0, Math.round((performance.now() - this.startedAt - this.pausedTotal - paused) * 1000));
  }

  private async open(): Promise<void> {
    const track = this.stream.getVideoTracks()[0];
    const settings = track?.getSettings?.() ?? {};
    if (!this.video.srcObject && !workerReadsCamera) await playStream(this.video, this.stream);
    const width = even(this.video.videoWidth || settings.width || 1280);
    const height = even(this.video.videoHeight || settings.height || 720);
    this.canvas.width = width;
    this.canvas.height = height;
    this.stats.width = width;
    this.stats.height = height;

    // The file's head alone plays nothing: the first slice waits for the first media with it.
    const media = () => {
      this.holdHead = false;
    };
    const cluster = (data: Uint8Array) => {
      media();
      const end = webmClusterEnd(data);
      if (end !== null) this.clusterEnd = Math.max(this.clusterEnd ?? 0, end);
    };
    const format =
      this.road.container === "webm"
        ? new WebMOutputFormat({ appendOnly: true, minimumClusterDuration: 1, onCluster: cluster })
        : new Mp4OutputFormat({ fastStart: "fragmented", minimumFragmentDuration: 1, onMdat: media });
    // The muxer writes a cluster at a time (about a second); it goes out as a slice at once,
    // so a killed page has lost as little as it can.
    const sink = sinkStream<Uint8Array>({
      write: (chunk) => {
        this.pending.push(chunk.slice());
        // A cluster's bytes reach here after the muxer tells of it.
        this.writtenEnd = this.clusterEnd;
        this.emitSoon();
      },
    });
    this.letGoOfSink = sink.letGo;
    const target = new AppendOnlyStreamTarget(sink.stream);
    const output = new Output({ format, target });
    this.output = output;
    this.videoSource = new EncodedVideoPacketSource(this.road.video.name);
    output.addVideoTrack(this.videoSource, { frameRate: this.frameRate });
    const sound = this.stream.getAudioTracks();
    if (this.road.audio && sound.length > 0) {
      this.audioSource = new EncodedAudioPacketSource(this.road.audio.name);
      output.addAudioTrack(this.audioSource);
    }
    await output.start();

    const worker = new Worker(new URL("./codecWorker.ts", import.meta.url), { type: "module", name: "codec-worker" });
    this.worker = worker;
    worker.onmessage = (e: MessageEvent<CodecWorkerOut>) => this.fromWorker(e.data);
    worker.onerror = (e) => this.fail(new Error(e.message || "The video encoder stopped."));
    this.post({
      type: "configure",
      config: {
        codec: this.road.video.codec,
        width,
        height,
        bitrate: this.options.videoBitsPerSecond,
        framerate: this.frameRate,
        latencyMode: "realtime",
        ...(this.road.video.name === "avc" ? { avc: { format: "avc" } } : {}),
      } as VideoEncoderConfig,
    });
    const audio = this.road.audio;
    if (this.audioSource && audio) {
      let opened = false;
      this.openSoundOnce = () => {
        if (opened || !this.started) return;
        opened = true;
        this.openSound(sound, audio.codec);
      };
      this.openSoundOnce();
    }
    if (!(await this.readInWorker()) && !this.ended) this.watchFrames();
  }

  /**
   * Hands the worker a copy of the camera's track to read frame by frame, where the engine
   * lets a worker read one: no picture then waits on the page's thread, which a busy page
   * and the Linux window's players hold up. False where it can't; the page takes the
   * frames from its player then.
   */
  private async readInWorker(): Promise<boolean> {
    const track = this.stream.getVideoTracks()[0];
    if (!track || !this.worker || this.failure || this.ended) return false;
    let copy: MediaStreamTrack;
    try {
      copy = track.clone();
    } catch {
      return false;
    }
    const answer = new Promise<boolean>((ok) => (this.cameraAnswer = ok));
    // A pause or resume from here on goes to the worker after the camera, in order.
    this.workerReads = true;
    try {
      // The media clock's start and pause so far, on the clock the worker shares.
      const start = performance.timeOrigin + this.startedAt + this.pausedTotal;
      const pausedAt = this.state === "paused" ? performance.timeOrigin + this.pausedAt : null;
      this.post({ type: "camera", track: copy, frameRate: this.frameRate, startedAt: start, pausedAt }, [
        copy as unknown as Transferable,
      ]);
    } catch {
      copy.stop();
      this.cameraAnswer = null;
      this.workerReads = false;
      return false;
    }
    this.workerReads = await answer;
    workerReadsCamera = this.workerReads;
    // Its frames come from the worker now: the page's player of the camera can go.
    if (this.workerReads) releaseMedia(this.video);
    return this.workerReads;
  }

  private openSound(tracks: MediaStreamTrack[], codec: string): void {
    // The sound made ready before the take went live hears already; else the take opens its own.
    const claimed = claimTakeSound(tracks);
    const ctx = claimed?.ctx ?? takeAudioContext();
    this.audioCtx = ctx;
    const rate = ctx.sampleRate;
    const opus = this.road.audio?.name === "opus";
    this.audioEncoder = new AudioEncoder({
      output: (chunk, meta) => {
        const data = new Uint8Array(chunk.byteLength);
        chunk.copyTo(data);
        // The packet's own length where the codec tells it; an engine's may be the whole block's.
        const lengthUs =
          (opus ? opusPacketUs(data) : 0) || chunk.duration || Math.round(((opus ? 960 : 1024) / rate) * 1e6);
        const at = this.soundStamps.place(chunk.timestamp, lengthUs);
        const packet = new EncodedPacket(data, "key", at / 1e6, lengthUs / 1e6);
        this.packet(() => this.audioSource!.add(packet, meta));
      },
      error: (e) => this.fail(e),
    });
    this.audioEncoder.configure({
      codec,
      sampleRate: rate,
      numberOfChannels: 1,
      bitrate: this.options.audioBitsPerSecond,
    });
    // Each block goes where the audio clock says it was heard, however late the page takes it.
    const placer = new SoundPlacer(rate, this.clock);
    this.soundPlacer = placer;
    if (this.state === "inactive") placer.endAt(this.endUs);
    const onBlock: SoundBlock = (frame, samples, seenMs) => {
      if (this.soundPlacer !== placer) return;
      const pieces = placer.add(frame, samples, seenMs);
      if (pieces.length > 0) this.stats.soundFromMs ??= Math.round(seenMs - this.startedAt);
      this.encodeSound(pieces);
      if (this.soundHeard) this.soundHeard();
    };
    if (claimed) {
      this.soundTap = claimed.tap;
      claimed.hear(onBlock);
      return;
    }
    const source = ctx.createMediaStreamSource(new MediaStream(tracks));
    this.soundTap = openSoundTap(ctx, source, onBlock).catch((err) => {
      this.fail(err);
      return null;
    });
  }

  private encodeSound(pieces: SoundPiece[]): void {
    const encoder = this.audioEncoder;
    if (!encoder || encoder.state !== "configured" || !this.audioCtx) return;
    for (const piece of pieces) {
      const data = new AudioData({
        format: "f32-planar",
        sampleRate: this.audioCtx.sampleRate,
        numberOfFrames: piece.samples.length,
        numberOfChannels: 1,
        timestamp: piece.atUs,
        data: piece.samples,
      });
      try {
        encoder.encode(data);
      } finally {
        data.close();
      }
    }
  }

  /**
   * Waits for the sound heard before End take to come in from a busy page (on while blocks keep
   * coming, up to a longest wait), then fills up to the end. The tap hears on meanwhile: an audio
   * thread that lags has yet to gather the end of the take.
   */
  private async soundTail(): Promise<void> {
    // A tap that never opened (its worklet never loaded) holds up no End take.
    let waited: ReturnType<typeof setTimeout> | undefined;
    const tap = await Promise.race([
      this.soundTap,
      new Promise<null>((ok) => (waited = setTimeout(() => ok(null), SOUND_TAIL_LONGEST_MS))),
    ]);
    clearTimeout(waited);
    const placer = this.soundPlacer;
    if (!placer) return;
    // The sound ends with the picture: the take's clock at End take, or the last picture's end.
    this.endUs = Math.max(this.endUs, this.videoEndUs);
    placer.endAt(this.endUs);
    if (tap && !placer.heardTo(this.stoppedAt)) {
      await new Promise<void>((ok) => {
        const longest = setTimeout(done, SOUND_TAIL_LONGEST_MS);
        let idle = setTimeout(done, SOUND_TAIL_IDLE_MS);
        function done() {
          clearTimeout(longest);
          clearTimeout(idle);
          ok();
        }
        this.soundHeard = () => {
          if (placer.heardTo(this.stoppedAt)) return done();
          clearTimeout(idle);
          idle = setTimeout(done, SOUND_TAIL_IDLE_MS);
        };
      });
    }
    this.soundHeard = null;
    tap?.stop();
    this.soundPlacer = null;
    tap?.close();
    // Silence where nothing came, so the sound runs to the end with the picture.
    this.encodeSound(placer.rest());
    this.soundSpan = placer.heardSpan();
  }

  // A timer at twice the frame rate rather than the video's frame callbacks, which some
  // engines give once only for an element that isn't on screen; each frame slot of the
  // media clock gets one picture.
  private watchFrames(): void {
    this.frameTimer = setInterval(() => this.takeFrame(), 1000 / this.frameRate / 2);
  }

  private post(m: CodecWorkerIn, transfer: Transferable[] = []): void {
    this.worker?.postMessage(m, transfer);
  }

  private fromWorker(m: CodecWorkerOut): void {
    if (m.type === "camera") {
      this.cameraAnswer?.(m.reading);
      this.cameraAnswer = null;
    } else if (m.type === "done-frame") {
      this.inFlight--;
      if (m.dropped) this.slots.lose(Math.round(m.timestamp / (1e6 / this.frameRate)));
    } else if (m.type === "stats") {
      Object.assign(this.stats, m.stats);
    } else if (m.type === "chunk") {
      // A picture the worker took after End take (it heard of the end late) isn't the take's; nor
      // is a first picture standing from the start that was taken after it.
      if (this.ended && (m.timestamp >= this.endUs || m.timestamp + m.duration > this.endUs + LATE_PICTURE_US)) return;
      this.videoEndUs = Math.max(this.videoEndUs, m.timestamp + m.duration);
      const packet = new EncodedPacket(
        new Uint8Array(m.data),
        m.key ? "key" : "delta",
        m.timestamp / 1e6,
        m.duration / 1e6,
      );
      const meta = !this.videoConfigSent && m.decoderConfig ? { decoderConfig: m.decoderConfig } : undefined;
      if (meta) this.videoConfigSent = true;
      this.packet(() => this.videoSource!.add(packet, meta));
    } else if (m.type === "flushed") {
      this.flushed?.();
    } else if (m.type === "error") {
      this.fail(new Error(m.message));
    }
  }

  // The engine's own frame of the playing camera when it makes one; else one drawn to a canvas.
  private grab(timestamp: number, duration: number): VideoFrame | null {
    try {
      return new VideoFrame(this.video, { timestamp, duration });
    } catch {
      const g = this.canvas.getContext("2d", { alpha: false }) as CanvasRenderingContext2D | null;
      if (!g) return null;
      g.drawImage(this.video, 0, 0, this.canvas.width, this.canvas.height);
      return new VideoFrame(this.canvas, { timestamp, duration });
    }
  }

  private takeFrame(): void {
    const tick = performance.now();
    if (this.lastTick > 0 && this.state === "recording")
      this.stats.longestTickGapMs = Math.max(this.stats.longestTickGapMs, tick - this.lastTick);
    this.lastTick = tick;
    if (this.state !== "recording" || !this.worker || this.failure) return;
    const picture = this.slots.due(Math.floor(this.mediaNowUs() / (1e6 / this.frameRate)));
    if (!picture) return;
    // A picture the worker has no room for is left out: the one before holds a moment longer.
    if (this.inFlight >= IN_FLIGHT_MAX) {
      this.slots.lose(picture.slot);
      return;
    }
    const frame = this.grab(picture.timestamp, picture.duration);
    addFigure(this.stats.grab, performance.now() - tick);
    if (!frame) {
      this.slots.lose(picture.slot);
      return;
    }
    const key = this.slots.sent(picture);
    this.inFlight++;
    this.post({ type: "frame", frame, key, sentAt: sharedNow() }, [frame as unknown as Transferable]);
  }

  // Packets reach the muxer one at a time, in the order the encoders gave them.
  private packet(add: () => Promise<void>): void {
    this.packets = this.packets.then(add).catch((err) => this.fail(err));
  }

  private fail(err: unknown): void {
    if (this.failure) return;
    this.failure = err;
    this.cameraAnswer?.(false);
    this.cameraAnswer = null;
    // A stop waiting on a worker that died goes on without it.
    this.flushed?.();
    this.dispatchEvent(Object.assign(new Event("error"), { error: err }));
  }

  // One slice for all the writes of one cluster.
  private emitSoon(): void {
    if (this.emitTimer !== null) return;
    this.emitTimer = setTimeout(() => {
      this.emitTimer = null;
      this.emitSlice();
    }, 0);
  }

  private emitSlice(final = false): void {
    if (this.pending.length === 0 || (this.holdHead && !final)) return;
    const data = new Blob(this.pending as BlobPart[], { type: this.mimeType });
    this.pending = [];
    this.dispatchEvent(Object.assign(new Event("dataavailable"), { data, mediaEnd: this.writtenEnd }));
  }

  private async finish(): Promise<void> {
    if (this.sliceTimer !== null) clearInterval(this.sliceTimer);
    if (this.frameTimer !== null) clearInterval(this.frameTimer);
    if (this.emitTimer !== null) clearTimeout(this.emitTimer);
    this.emitTimer = null;
    try {
      await this.starting;
      if (this.worker) {
        await new Promise<void>((ok) => {
          this.flushed = ok;
          this.post({ type: "flush" });
        });
      }
      await this.soundTail();
      if (this.audioEncoder?.state === "configured") await this.audioEncoder.flush();
      await this.packets;
      if (this.output && this.output.state === "started") await this.output.finalize();
    } catch (err) {
      this.fail(err);
    }
    // Nothing more is written: the engine may keep the sink, but not this recorder with it.
    this.letGoOfSink();
    this.worker?.terminate();
    // A worker still held keeps WebKit's page alive after the page is left (its messaging
    // holds the document): let go of it once it has ended.
    this.worker = null;
    if (this.audioEncoder && this.audioEncoder.state !== "closed") this.audioEncoder.close();
    if (this.audioCtx) endTakeAudio(this.audioCtx);
    this.audioCtx = null;
    this.emitSlice(true);
    this.dispatchEvent(new Event("stop"));
  }
}

const even = (n: number) => Math.max(2, Math.round(n / 2) * 2);
