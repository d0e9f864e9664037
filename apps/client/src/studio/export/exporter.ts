// Turns an edit into a finished video or sound file on the device: frames drawn by the
// compositor at 30 a second over the offline mix, encoded and written with mediabunny.
import {
  AudioBufferSource,
  AudioSampleSource,
  BlobSource,
  Conversion,
  ConversionCanceledError,
  getFirstEncodableAudioCodec,
  getFirstEncodableVideoCodec,
  Input,
  MP4,
  Mp4OutputFormat,
  Output,
  VideoSample,
  VideoSampleSource,
  WebMOutputFormat,
} from "mediabunny";
import { angleFileId, getStudioFile, projectBubble, screenFileId, type Project } from "../../record/studioDb";
import {
  chooseFrameSources,
  drawFrame,
  frameSize,
  newCanvas,
  mainFillsFrame,
  onlyMain,
  pipRect,
  bubbleRect,
  type FrameOverlay,
  type FrameSources,
  type FrameToDraw,
  type Visual,
} from "../compositor";
import { captionAt, layoutAt, type EditPlan } from "../plan";
import { FrameReader, type Picture, type PlanesAt } from "./frames";
import { Overdraw, planesFrame } from "./overdraw";
import { MIX_PIECE_SECONDS, mixEdit, mixFrames, openMixInPieces, type MixInPieces } from "./mix";
import { channelAdder, SoundFeed } from "./soundFeed";
import {
  CANT_MAKE_AUDIO,
  FPS,
  KEY_FRAME_SECONDS,
  M4A_BITRATE,
  MIX_CHANNELS,
  MIX_RATE,
  VIDEO_SOUND_BITRATE,
  angleAt,
  anyScreenTake,
  chooseVideoCodecs,
  clipIndexAt,
  exportName,
  frameCount,
  gatherFrameTimes,
  missingScreenText,
  missingTakeText,
  takeTimeOfClip,
  videoBitrate,
  type CodecProbe,
} from "./rules";
import { openExportTarget, type ExportTarget } from "./target";
import { warmUpMedia } from "../../lib/warmMedia";
import { useDirectAudioEncoderOnWebKit } from "../../lib/webkitAudio";
import { audioBufferToWav } from "./wav";

export class ExportCancelled extends Error {
  constructor() {
    super();
    this.name = "ExportCancelled";
  }
}

export interface ExportResult {
  blob: Blob;
  name: string;
  /** Deletes the temporary file behind the blob, if there is one; call when the file has been saved. */
  discard?: () => Promise<void>;
}

export interface ExportOptions {
  quality?: number;
  signal?: AbortSignal;
  onProgress?: (fraction: number) => void;
}

export function canExport(): boolean {
  return typeof VideoEncoder !== "undefined" && typeof OfflineAudioContext !== "undefined";
}

const mediabunnyProbe: CodecProbe = {
  video: async (list, { width, height, bitrate }) =>
    (await getFirstEncodableVideoCodec(list, { width, height, bitrate })) as (typeof list)[number] | null,
  audio: async (list, { bitrate }) =>
    (await getFirstEncodableAudioCodec(list, { bitrate, numberOfChannels: MIX_CHANNELS, sampleRate: MIX_RATE })) as
      (typeof list)[number] | null,
};

const throwIfCancelled = (signal?: AbortSignal) => {
  if (signal?.aborted) throw new ExportCancelled();
};

/** Frames the encoder may have waiting when the next one is made. */
const ENCODER_WAITING = 1;

/**
 * Waits until the encoder behind `source` has at most ENCODER_WAITING frames waiting. Each
 * waiting frame is a full-size copy of a picture, and the container library lets four wait:
 * at 1080p that keeps about 25 MB more alive than the encoder needs to stay busy, since the
 * next frame is made in a few milliseconds. The encoder is the library's own; where it can't
 * be reached, the library's limit holds.
 */
async function roomInEncoder(source: VideoSampleSource): Promise<void> {
  const encoder = (source as unknown as { _encoder?: { encoder?: unknown } })._encoder?.encoder;
  if (typeof VideoEncoder === "undefined" || !(encoder instanceof VideoEncoder)) return;
  // A reset or closed encoder empties its queue, which also ends the wait.
  while (encoder.encodeQueueSize > ENCODER_WAITING && encoder.state === "configured")
    await new Promise((r) => encoder.addEventListener("dequeue", r, { once: true }));
}

/**
 * Milliseconds the last video export's frame loop spent waiting on each stage: pictures
 * from the readers, composing the frame, and handing it to the encoder (with the wait for
 * room in it). Its benchmark prints them.
 */
export const exportStages = { pictures: 0, compose: 0, encoder: 0 };

/** How the last video export's frames went to the encoder: as the decoder's planes, as pixels, or drawn on a canvas. */
export const exportPaths = { planes: 0, pixels: 0, canvas: 0 };

export const exportTuning = {
  /**
   * The longest edit, in seconds, whose loudness is measured while its first frames are
   * drawn: its few pieces leave little garbage, and measuring first would hold up a short
   * export by a good share of its time. (Tests lower it to take a short edit the long way.)
   */
  measureAlongsideSeconds: 120,
  /**
   * The longest MP4 edit whose index is built while its frames are written. A longer one is
   * written in fragments first and then copied, packet for packet, into a file with its index
   * at the front: an hour's index holds over a quarter of a million entries, and kept beside
   * the frame pipeline it makes the page's collections ever rarer, so the pipeline's garbage
   * piles up hundreds of megabytes deep.
   */
  indexAlongsideSeconds: 300,
};

/**
 * How much of the fragments' file the copy keeps read ahead. The library's default (8 MiB)
 * copies an hour faster, but its reads pile up as garbage faster than the page's first
 * collections clear them: about 290 MB more at the copy's start against 150 MB.
 */
const COPY_READ_CACHE = 1024 * 1024;

/**
 * Copies the fragmented MP4 written to `staged` into `target` with its index at the front,
 * without decoding anything; the staged file is removed whatever happens.
 */
async function indexFirst(
  staged: ExportTarget,
  target: ExportTarget,
  signal: AbortSignal | undefined,
  onProgress: (fraction: number) => void,
): Promise<void> {
  const { blob, discard } = await staged.finish("video/mp4");
  const input = new Input({ formats: [MP4], source: new BlobSource(blob, { maxCacheSize: COPY_READ_CACHE }) });
  try {
    throwIfCancelled(signal);
    const output = new Output({ format: new Mp4OutputFormat({ fastStart: "reserve" }), target: target.target });
    const conversion = await Conversion.init({ input, output, showWarnings: false });
    if (!conversion.isValid) throw new Error("Couldn’t finish the video file on this device.");
    conversion.onProgress = onProgress;
    const stop = () => void conversion.cancel();
    signal?.addEventListener("abort", stop, { once: true });
    try {
      await conversion.execute();
    } catch (err) {
      if (err instanceof ConversionCanceledError || signal?.aborted) throw new ExportCancelled();
      throw err;
    } finally {
      signal?.removeEventListener("abort", stop);
    }
    throwIfCancelled(signal);
  } finally {
    input.dispose();
    await discard();
  }
}

/** Audio packets are 10 ms at most (usually 20 ms or more); a third more for safety. */
const audioPacketBound = (seconds: number) => Math.ceil(seconds * 100 * 1.34) + 64;

interface TakeFiles {
  takes: Map<string, Blob>;
  screens: Map<string, Blob>;
}

async function loadTakeFiles(plan: EditPlan, screenRequired: boolean): Promise<TakeFiles> {
  const takes = new Map<string, Blob>();
  const screens = new Map<string, Blob>();
  for (const cp of plan.clips) {
    const take = cp.take;
    if (!takes.has(take.id)) {
      const file = await getStudioFile(take.id);
      if (!file) throw new Error(missingTakeText(take.title));
      takes.set(take.id, file.blob);
    }
    if (take.screen && !screens.has(take.id)) {
      const file = await getStudioFile(screenFileId(take.id));
      if (file) screens.set(take.id, file.blob);
      else if (screenRequired) throw new Error(missingScreenText(take.title));
    }
  }
  return { takes, screens };
}

async function openFile(id: string, times: number[], planesAt: PlanesAt | null = null): Promise<FrameReader | null> {
  if (times.length === 0) return null;
  const file = await getStudioFile(id).catch(() => undefined);
  return file ? FrameReader.open(file.blob, times, false, planesAt) : null;
}

function makeCanvas(
  w: number,
  h: number,
): { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: CanvasRenderingContext2D } {
  const canvas = newCanvas(w, h);
  const ctx = canvas.getContext("2d", { alpha: false }) as CanvasRenderingContext2D | null;
  if (!ctx) throw new Error("Couldn’t draw the video frames on this device.");
  return { canvas, ctx };
}

/**
 * Frames drawn on a canvas are drawn on these in turn. The encoder holds a frame's picture
 * until it has encoded it, and drawing on that canvas meanwhile first copies the whole
 * picture: at 1080p that took as long as drawing the rest of the frame. One frame waits
 * in the encoder and one is encoded while the next is drawn.
 */
const FRAME_CANVASES = ENCODER_WAITING + 2;

class FrameCanvases {
  private readonly ring: { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: CanvasRenderingContext2D }[] = [];
  private turn = 0;

  constructor(
    private readonly w: number,
    private readonly h: number,
  ) {}

  /** The canvas for the next frame drawn; made when first needed, as most edits draw none. */
  next(): { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: CanvasRenderingContext2D } {
    const k = this.turn++ % FRAME_CANVASES;
    return (this.ring[k] ??= makeCanvas(this.w, this.h));
  }
}

/** Whether an overlay is shown at time p of the edit. */
const shownAt = (o: { start: number; length: number }, p: number) => o.start <= p && p < o.start + o.length;

/**
 * The frame to encode at time p. A main picture of the frame's own size goes straight in,
 * alone or with its caption laid into it (see Overdraw), instead of being put on the
 * canvas, drawn over and read back: the same pixels, two full-frame copies fewer. Kept as
 * the decoder's planes it goes in as they are, and the encoder has no colours to convert.
 * Otherwise the compositor draws the frame on the canvas.
 */
function compose(
  canvases: FrameCanvases,
  overdraw: Overdraw,
  w: number,
  h: number,
  frame: FrameToDraw,
  pictures: readonly (Picture | null)[],
  p: number,
): VideoSample {
  const main = pictures.find((pic) => pic && pic === frame.main) ?? null;
  const timing = { timestamp: p, duration: 1 / FPS };
  const stamp = { timestamp: Math.round(p * 1e6), duration: Math.round(1e6 / FPS) };
  const planes =
    main?.planes && mainFillsFrame(frame, w, h) && main.planes.width === w && main.planes.height === h
      ? main.planes
      : null;
  const planesOf = (v: Visual) => pictures.find((pic) => pic && pic === v)?.planes ?? null;
  if (planes && (onlyMain(frame) || overdraw.applyPlanes(planes, frame, planesOf))) {
    exportPaths.planes++;
    return new VideoSample(planesFrame(planes, stamp.timestamp, stamp.duration), timing);
  }
  const pixels = main?.pixels && mainFillsFrame(frame, w, h) ? main.pixels : null;
  const shown = [frame.main, frame.bubble?.visual, ...frame.overlays.map((o) => o.visual)];
  for (const pic of pictures) if (pic && shown.includes(pic) && !(pic === main && pixels)) pic.paint();
  if (pixels && (onlyMain(frame) || overdraw.apply(pixels, frame))) {
    const picture = new VideoFrame(pixels.data, { format: "RGBX", codedWidth: w, codedHeight: h, ...stamp });
    exportPaths.pixels++;
    return new VideoSample(picture, timing);
  }
  exportPaths.canvas++;
  const { canvas, ctx } = canvases.next();
  if (pixels) ctx.putImageData(pixels, 0, 0);
  drawFrame(ctx, w, h, frame, pixels !== null);
  return new VideoSample(canvas, timing);
}

export async function exportEdit(plan: EditPlan, project: Project, options: ExportOptions = {}): Promise<ExportResult> {
  return exportEditWith(mediabunnyProbe, plan, project, options);
}

/** exportEdit with the codec probe given; tests pass their own. */
export async function exportEditWith(
  probe: CodecProbe,
  plan: EditPlan,
  project: Project,
  { quality = 720, signal, onProgress }: ExportOptions = {},
): Promise<ExportResult> {
  const { w, h } = frameSize(project.aspect, quality);
  const bitrate = videoBitrate(quality, anyScreenTake(plan));
  warmUpMedia();
  useDirectAudioEncoderOnWebKit();
  const codecs = await chooseVideoCodecs(probe, w, h, bitrate);
  const files = await loadTakeFiles(plan, true);
  onProgress?.(0.01);

  const canvases = new FrameCanvases(w, h);
  const overdraw = new Overdraw(w, h);
  const n = frameCount(plan.duration);
  const target: ExportTarget = await openExportTarget();
  const mp4 = codecs.container === "mp4";
  // A long MP4's frames go to a second temporary file in fragments first (see exportTuning).
  let staged: ExportTarget | null = null;
  if (mp4 && target.onDisk && plan.duration > exportTuning.indexAlongsideSeconds) {
    staged = await openExportTarget(false);
    if (!staged.onDisk) staged = null;
  }
  const output = new Output({
    format: mp4
      ? new Mp4OutputFormat({ fastStart: staged ? "fragmented" : target.onDisk ? "reserve" : "in-memory" })
      : new WebMOutputFormat(),
    target: (staged ?? target).target,
  });
  const video = new VideoSampleSource({ codec: codecs.video, bitrate, keyFrameInterval: KEY_FRAME_SECONDS });
  output.addVideoTrack(video, { frameRate: FPS, maximumPacketCount: n + 8 });
  const sound = codecs.audio ? new AudioSampleSource({ codec: codecs.audio, bitrate: VIDEO_SOUND_BITRATE }) : null;
  if (sound) output.addAudioTrack(sound, { maximumPacketCount: audioPacketBound(mixFrames(plan.duration) / MIX_RATE) });

  const readers: (FrameReader | null)[] = [];
  const bitmaps: ImageBitmap[] = [];
  let clipReaders: {
    camera: FrameReader | null;
    screen: FrameReader | null;
    angles: Map<string, FrameReader | null>;
  } | null = null;
  const closeAll = async () => {
    if (clipReaders) {
      await Promise.all([
        clipReaders.camera?.close(),
        clipReaders.screen?.close(),
        ...[...clipReaders.angles.values()].map((r) => r?.close()),
      ]);
      clipReaders = null;
    }
    await Promise.all(readers.map((r) => r?.close()));
    readers.length = 0;
    for (const b of bitmaps) b.close();
    bitmaps.length = 0;
  };

  const sounds: { mix: MixInPieces | null; feed: SoundFeed | null } = { mix: null, feed: null };
  let framesBegun = false;
  let mixing: Promise<void> | null = null;
  const measureAlongside = plan.duration <= exportTuning.measureAlongsideSeconds;
  // Stops the measuring when the export fails or is cancelled before it is done.
  const stopMix = new AbortController();
  signal?.addEventListener("abort", () => stopMix.abort(), { once: true });
  try {
    await output.start();
    // The sound goes in a little ahead of the frames: the muxer interleaves by time, so
    // sound added later would keep the encoded frames waiting in memory until then. It
    // goes in piece by piece, so the whole mix is never held at once. Its loudness is
    // measured before the first piece: for a short edit while the first frames are drawn
    // (frames further on wait for it), for a longer one before any frame is read.
    if (sound) {
      mixing = openMixInPieces(plan, project, files.takes, files.screens, {
        signal: stopMix.signal,
        // A short edit keeps the pieces its measuring rendered (under 50 MB), so its sound
        // goes in as soon as the loudness is known: the muxer holds every frame made until then.
        keepSeconds: measureAlongside ? plan.duration : 0,
        onProgress: (f) => {
          if (!framesBegun) onProgress?.(0.01 + 0.02 * f);
        },
      }).then((mix) => {
        sounds.mix = mix;
        if (!stopMix.signal.aborted) sounds.feed = new SoundFeed(mix, channelAdder(sound), MIX_PIECE_SECONDS / 2);
      });
      // Awaited where its result is needed; until then a failure waits there.
      mixing.catch(() => undefined);
    }
    const soundReady = async () => {
      if (!mixing) return;
      const m = mixing;
      mixing = null;
      await m;
      throwIfCancelled(signal);
    };

    // A longer edit's measuring reads its whole sound at speed, and the garbage that leaves
    // on top of the decoders' and encoder's buffers made an hour-long export's peak.
    if (!measureAlongside) await soundReady();

    const overlayPictures: (ImageBitmap | null)[] = [];
    for (const o of project.overlays) {
      if (o.kind !== "image") {
        overlayPictures.push(null);
        continue;
      }
      const file = await getStudioFile(o.fileId).catch(() => undefined);
      const bitmap = file ? await createImageBitmap(file.blob).catch(() => null) : null;
      if (bitmap) bitmaps.push(bitmap);
      overlayPictures.push(bitmap);
    }

    const times = gatherFrameTimes(plan, project);
    let current = -1;
    // Which picture fills frame d and goes in as the decoder's planes, with at most a
    // caption, the camera's bubble and corner B-roll laid into it: the camera's or the
    // screen's, when the current clip's reader gives pictures of the frame's size. Readers
    // ask for planes by it (a frame drawn on the canvas wants pixels instead).
    const mainOnPlanes = (d: number): "camera" | "screen" | null => {
      const p = d / FPS;
      if (!clipReaders || plan.clips.length === 0) return null;
      if (project.overlays.some((o) => shownAt(o, p) && !(o.kind === "video" && o.layout === "pip"))) return null;
      const k = clipIndexAt(plan.clips, p);
      if (k !== current) return null;
      const cp = plan.clips[k];
      const layout = layoutAt(cp.clip, cp.take, project, takeTimeOfClip(cp, p));
      if (layout.startsWith("angle:")) return null;
      const { camera, screen } = clipReaders;
      const fits = (r: FrameReader) => r.size.w === w && r.size.h === h;
      if (screen && !(layout === "camera" && camera)) return fits(screen) ? "screen" : null;
      return camera && fits(camera) ? "camera" : null;
    };
    const overlayReaders: (FrameReader | null)[] = [];
    for (let j = 0; j < project.overlays.length; j++) {
      const o = project.overlays[j];
      // The overlay's pictures are those of the frames it shows on, one after another from its first.
      const first = Math.max(0, Math.ceil(o.start * FPS - 1e-9));
      const r =
        o.kind === "video"
          ? await openFile(o.fileId, times.overlays[j], {
              w,
              h,
              wanted: () => false,
              face: (i, pw, ph) =>
                o.layout === "pip" && mainOnPlanes(first + i) ? pipRect(w, h, { w: pw, h: ph }) : null,
            })
          : null;
      overlayReaders.push(r);
      readers.push(r);
    }

    const captionsOn = project.captions.on;
    exportStages.pictures = exportStages.compose = exportStages.encoder = 0;
    exportPaths.planes = exportPaths.pixels = exportPaths.canvas = 0;
    let pictures: (Picture | null)[] = [];
    for (let d = 0; d < n; d++) {
      throwIfCancelled(signal);
      const p = d / FPS;
      if (p >= MIX_PIECE_SECONDS / 2) await soundReady();
      sounds.feed?.reached(p);
      let sources: FrameSources = { main: null, mainFit: "cover", bubble: null };
      if (plan.clips.length > 0) {
        const k = clipIndexAt(plan.clips, p);
        const cp = plan.clips[k];
        const take = cp.take;
        if (k !== current) {
          if (clipReaders) {
            const old = clipReaders;
            clipReaders = null;
            await Promise.all([
              old.camera?.close(),
              old.screen?.close(),
              ...[...old.angles.values()].map((r) => r?.close()),
            ]);
          }
          const angles = new Map<string, FrameReader | null>();
          clipReaders = { camera: null, screen: null, angles };
          for (const [id, list] of times.angles[k]) angles.set(id, await openFile(angleFileId(take.id, id), list));
          const screenBlob = files.screens.get(take.id);
          // The camera's picture is kept as planes where it fills a frame on planes, or is
          // the bubble over a screen's picture that does; the screen's where it fills one.
          const first = times.clips.slice(0, k).reduce((sum, list) => sum + list.length, 0);
          const bubble = bubbleRect(w, h, projectBubble(project));
          // Opened side by side, so their decoders start together.
          [clipReaders.camera, clipReaders.screen] = await Promise.all([
            take.camera === false
              ? null
              : FrameReader.open(files.takes.get(take.id)!, times.clips[k], false, {
                  w,
                  h,
                  wanted: (i) => mainOnPlanes(first + i) === "camera",
                  face: (i) =>
                    mainOnPlanes(first + i) === "screen" &&
                    layoutAt(cp.clip, take, project, times.clips[k][i]) === "bubble"
                      ? bubble
                      : null,
                }),
            screenBlob
              ? FrameReader.open(screenBlob, times.clips[k], true, {
                  w,
                  h,
                  wanted: (i) => mainOnPlanes(first + i) === "screen",
                })
              : null,
          ]);
          current = k;
        }
        const W = takeTimeOfClip(cp, p);
        const shown = angleAt(cp, project, W);
        const waited = performance.now();
        const angleReader = shown ? clipReaders!.angles.get(shown.id) : null;
        // Asked for together, so one reader's wait doesn't hold up the others' reading ahead.
        const [cam, scr, ang] = await Promise.all([
          clipReaders!.camera?.nextPicture() ?? null,
          clipReaders!.screen?.nextPicture() ?? null,
          angleReader?.nextPicture() ?? null,
        ]);
        pictures = [cam, scr, ang];
        exportStages.pictures += performance.now() - waited;
        sources = chooseFrameSources(take, project, layoutAt(cp.clip, take, project, W), cam, scr, ang);
      }

      const overlaysAsked = performance.now();
      const overlays: FrameOverlay[] = [];
      for (let j = 0; j < project.overlays.length; j++) {
        const o = project.overlays[j];
        if (!shownAt(o, p)) continue;
        let visual = null;
        if (o.kind === "image") {
          const b = overlayPictures[j];
          if (b) visual = { source: b, w: b.width, h: b.height };
        } else if (overlayReaders[j]) {
          const picture = await overlayReaders[j]!.nextPicture();
          if (picture) pictures.push(picture);
          visual = picture;
        }
        if (visual) overlays.push({ visual, layout: o.layout });
      }
      exportStages.pictures += performance.now() - overlaysAsked;

      const frame: FrameToDraw = {
        ...sources,
        overlays,
        caption: captionsOn ? captionAt(plan, p) : null,
        captionStyle: project.captions.style,
      };
      let at = performance.now();
      await roomInEncoder(video);
      exportStages.encoder += performance.now() - at;
      at = performance.now();
      const sample = compose(canvases, overdraw, w, h, frame, pictures, p);
      pictures = [];
      exportStages.compose += performance.now() - at;
      at = performance.now();
      try {
        await video.add(sample);
      } finally {
        sample.close();
      }
      exportStages.encoder += performance.now() - at;
      if (d % 10 === 0) {
        framesBegun = true;
        onProgress?.(0.03 + (0.92 * d) / n);
      }
    }
    await soundReady();
    if (sounds.feed) {
      await sounds.feed.finish();
      sound!.close();
    }
    await output.finalize();
    if (staged) await indexFirst(staged, target, signal, (f) => onProgress?.(0.95 + 0.04 * f));
  } catch (err) {
    // A mix still being measured stops at the signal or at its next piece; it is closed below.
    stopMix.abort();
    await (mixing as Promise<void> | null)?.catch(() => undefined);
    await sounds.feed?.cancel();
    await output.cancel().catch(() => undefined);
    await staged?.abort();
    await target.abort();
    throw err;
  } finally {
    sounds.mix?.close();
    await closeAll();
  }

  onProgress?.(1);
  const type = mp4 ? "video/mp4" : "video/webm";
  const { blob, discard } = await target.finish(type);
  return { blob, name: exportName(project.title, "Norvela video", mp4 ? "mp4" : "webm"), discard };
}

export async function exportAudio(
  plan: EditPlan,
  project: Project,
  options: ExportOptions = {},
): Promise<ExportResult> {
  return exportAudioWith(mediabunnyProbe, plan, project, options);
}

export async function exportAudioWith(
  probe: CodecProbe,
  plan: EditPlan,
  project: Project,
  { signal, onProgress }: ExportOptions = {},
): Promise<ExportResult> {
  if (typeof OfflineAudioContext === "undefined") throw new Error(CANT_MAKE_AUDIO);
  const files = await loadTakeFiles(plan, false);
  onProgress?.(0.05);
  const mix = await mixEdit(plan, project, files.takes, files.screens);
  throwIfCancelled(signal);
  onProgress?.(0.6);

  let aac = false;
  if (typeof AudioEncoder !== "undefined") {
    warmUpMedia();
    useDirectAudioEncoderOnWebKit();
    try {
      aac = (await probe.audio(["aac"], { bitrate: M4A_BITRATE })) === "aac";
    } catch {
      aac = false;
    }
  }
  if (aac) {
    let target: ExportTarget | null = null;
    let output: Output | null = null;
    try {
      target = await openExportTarget();
      output = new Output({
        format: new Mp4OutputFormat({ fastStart: target.onDisk ? "reserve" : "in-memory" }),
        target: target.target,
      });
      const sound = new AudioBufferSource({ codec: "aac", bitrate: M4A_BITRATE });
      output.addAudioTrack(sound, { maximumPacketCount: audioPacketBound(mix.duration) });
      await output.start();
      await sound.add(mix);
      await output.finalize();
      onProgress?.(1);
      const { blob, discard } = await target.finish("audio/mp4");
      return { blob, name: exportName(project.title, "Norvela audio", "m4a"), discard };
    } catch {
      await output?.cancel().catch(() => undefined);
      await target?.abort();
      // falls through to WAV
    }
  }
  onProgress?.(1);
  return { blob: audioBufferToWav(mix), name: exportName(project.title, "Norvela audio", "wav") };
}
