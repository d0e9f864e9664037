// A pack's narration, its camera-free video and its scene clips on the Studio timeline, all made on the device.
import {
  AudioBufferSource,
  BufferTarget,
  CanvasSource,
  Mp4OutputFormat,
  Output,
  WebMOutputFormat,
  getFirstEncodableAudioCodec,
  getFirstEncodableVideoCodec,
  type AudioCodec,
  type VideoCodec,
} from "mediabunny";
import bricolageUrl from "@fontsource/bricolage-grotesque/files/bricolage-grotesque-latin-700-normal.woff2?url";
import monoUrl from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-600-normal.woff2?url";
import { warmUpMedia } from "../lib/warmMedia";
import { useDirectAudioEncoderOnWebKit } from "../lib/webkitAudio";
import { getMachineFile, putMachineFile } from "../machine/store";
import {
  deleteProject,
  deleteStudioFile,
  getProject,
  newVoiceOverProject,
  putProject,
  putStudioFile,
  type Overlay,
  type Project,
  type VoiceOver,
} from "../record/studioDb";
import { speakWithVoice } from "../voices/speak";
import { speakInMyVoice } from "../voices/myVoice";
import { loadMyVoice, type MyVoiceProfile } from "../voices/myVoiceStore";
import { encodeWav } from "../voices/wav";
import { MY_VOICE_ID, VOICE_RATE, type ProgressCallback, type ProgressReport, type VoiceId } from "../voices/voices";
import { animationLibraryText } from "./animationLibrary";
import {
  listSpeakers,
  narratedScenes,
  parseSpeakerLines,
  type ContentPack,
  type LineTime,
  type PackAspect,
  type Scene,
} from "./model";
import { sceneComposition } from "./scenes";

export type { ProgressReport };

// ---------- texts ----------

export const NOTHING_TO_SAY = "There’s nothing to say in this script yet.";
export const NO_OWN_VOICE =
  "Your own voice isn’t set up on this device yet. Set it up in Studio, or pick another voice.";
export const STOPPED = "Stopped.";
export const NO_VIDEO = "This browser can’t make video files. Use the Norvela desktop app, or Chrome or Edge.";
export const NARRATION_FIRST_VIDEO = "Make the narration first: the video is built around it.";
export const SCRIPT_CHANGED =
  "The script has changed since the narration was made. Make the narration again, then the video.";
export const CANVAS_UNREADABLE =
  "This browser won’t let Norvela draw the scenes into a video. Use the Norvela desktop app, or Chrome or Edge.";
export const NARRATION_FIRST_SCENES = "Make the narration first: the scenes are placed where the voice reaches them.";
export const NO_SCENES = "This pack has no motion scenes yet. Tick a fact in Research, or add a title card in Motion.";
export const SCENE_LOAD_FAILED = "A scene failed to load.";
export const SCENE_NO_TIMELINE = "A scene’s animation didn’t start.";

/** The end of a video or scene job by its stop signal; screens show nothing for it. */
export class PackVideoCancelled extends Error {
  constructor() {
    super("Cancelled");
    this.name = "PackVideoCancelled";
  }
}

// ---------- constants ----------

export const PACK_VIDEO_SIZES: Readonly<Record<PackAspect, { width: number; height: number; label: string }>> = {
  "16:9": { width: 1920, height: 1080, label: "Wide · YouTube" },
  "9:16": { width: 1080, height: 1920, label: "Tall · Shorts, Reels, TikTok" },
};

export const FRAME_RATE = 30;
export const VIDEO_BITRATE = 6_000_000;
export const AUDIO_BITRATE = 160_000;
export const KEY_FRAME_SECONDS = 2;
export const VIDEO_SOUND_RATE = 48_000;
/** The video runs on this long after the last spoken line. */
export const VIDEO_TAIL = 0.4;
export const SAME_SPEAKER_GAP = 0.35;
export const NEW_SPEAKER_GAP = 0.5;
export const SCENE_CLIP_PREFIX = "cm-";

const VOICE_ROTATION: readonly VoiceId[] = ["bm_george", "bf_emma", "am_michael", "af_heart", "bm_fable", "af_bella"];

/** Each speaker, in order of first appearance, gets the next voice of the rotation. */
export function defaultVoices(speakers: readonly string[]): Record<string, VoiceId> {
  const out: Record<string, VoiceId> = {};
  let i = 0;
  for (const s of speakers) {
    if (Object.hasOwn(out, s)) continue;
    out[s] = VOICE_ROTATION[i++ % VOICE_ROTATION.length];
  }
  return out;
}

export const narrationFileId = (packId: string) => "narration:" + packId;
export const videoFileId = (packId: string, aspect: PackAspect) => `video:${packId}:${aspect}`;
export const videoFileName = (aspect: PackAspect, ext: "mp4" | "webm") => `video_${aspect.replace(":", "x")}.${ext}`;

function fail(message: string): never {
  throw new Error(message);
}

async function quietly(job: () => Promise<unknown>): Promise<void> {
  try {
    await job();
  } catch {
    // Tidying up after a failure must not hide the failure itself.
  }
}

// ---------- narration ----------

export interface NarrationResult {
  fileId: string;
  seconds: number;
  speakers: number;
  lines: LineTime[];
  projectId: string;
}

function joinSamples(parts: readonly Float32Array[]): Float32Array {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** Reads every line of the pack in its voice, stores the sound and its editable Studio edit. */
export async function makeNarration(
  pack: Pick<ContentPack, "id" | "title" | "body" | "projectId">,
  voices: Readonly<Record<string, string>>,
  onProgress: ProgressCallback = () => {},
  isStopped: () => boolean = () => false,
): Promise<NarrationResult> {
  const lines = parseSpeakerLines(pack.body);
  if (lines.length === 0) fail(NOTHING_TO_SAY);
  const speakers = listSpeakers(lines);
  const several = speakers.length > 1;
  const voiceOf: Record<string, string> = { ...defaultVoices(speakers) };
  for (const s of speakers)
    if (Object.hasOwn(voices, s) && typeof voices[s] === "string" && voices[s]) voiceOf[s] = voices[s];

  let profile: MyVoiceProfile | null = null;
  if (speakers.some((s) => voiceOf[s] === MY_VOICE_ID)) {
    profile = await loadMyVoice();
    if (!profile) fail(NO_OWN_VOICE);
  }

  const stored: string[] = [];
  const pieces: Float32Array[] = [];
  const blocks: VoiceOver[] = [];
  const times: LineTime[] = [];
  let p = 0;
  try {
    for (let i = 0; i < lines.length; i++) {
      if (isStopped()) fail(STOPPED);
      const line = lines[i];
      const label = `Speaking line ${i + 1} of ${lines.length}` + (several ? ` (${line.speaker})` : "");
      const fraction = i / lines.length;
      onProgress({ label, fraction });
      const pass: ProgressCallback = (r) => {
        if (/download|starting/i.test(r.label)) onProgress(r);
        else onProgress({ label, fraction });
      };
      const voice = voiceOf[line.speaker];
      const { samples } =
        voice === MY_VOICE_ID
          ? await speakInMyVoice(profile!, line.text, pass)
          : await speakWithVoice(line.text, voice, 1, pass);
      const fileId = crypto.randomUUID();
      await putStudioFile({
        id: fileId,
        name: "voice-over.wav",
        type: "audio/wav",
        blob: encodeWav(samples, VOICE_RATE),
      });
      stored.push(fileId);
      blocks.push({
        id: crypto.randomUUID(),
        fileId,
        text: line.text,
        voice,
        speed: 1,
        start: p / VOICE_RATE,
        length: samples.length / VOICE_RATE,
        ...(several ? { speaker: line.speaker } : {}),
      });
      times.push({ start: p / VOICE_RATE, end: (p + samples.length) / VOICE_RATE });
      pieces.push(samples);
      p += samples.length;
      if (i < lines.length - 1) {
        const gap = lines[i + 1].speaker === line.speaker ? SAME_SPEAKER_GAP : NEW_SPEAKER_GAP;
        const silence = new Float32Array(Math.round(VOICE_RATE * gap));
        pieces.push(silence);
        p += silence.length;
      }
    }
  } catch (e) {
    for (const id of stored) await quietly(() => deleteStudioFile(id));
    throw e;
  }

  // New files first, then the edit, then the sound under its fixed id; any failure puts the edit back
  // and drops the new files, and only a finished run lets go of the old voice-over files.
  const old = pack.projectId ? await getProject(pack.projectId).catch(() => undefined) : undefined;
  const edit: Project = old ? { ...old, voiceovers: blocks } : newVoiceOverProject(pack.title, blocks);
  const fileId = narrationFileId(pack.id);
  try {
    await putProject(edit);
    try {
      const name = several ? "episode.wav" : "narration.wav";
      await putMachineFile({ id: fileId, name, type: "audio/wav", blob: encodeWav(joinSamples(pieces), VOICE_RATE) });
    } catch (e) {
      if (old) await quietly(() => putProject(old));
      else await quietly(() => deleteProject(edit.id));
      throw e;
    }
  } catch (e) {
    for (const id of stored) await quietly(() => deleteStudioFile(id));
    throw e;
  }
  if (old) {
    const keep = new Set(stored);
    for (const b of old.voiceovers ?? []) if (!keep.has(b.fileId)) await quietly(() => deleteStudioFile(b.fileId));
  }
  onProgress({ label: "Done", fraction: 1 });
  return { fileId, seconds: p / VOICE_RATE, speakers: speakers.length, lines: times, projectId: edit.id };
}

// ---------- fonts and pictures ----------

export function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("Couldn’t read a file."));
    reader.readAsDataURL(blob);
  });
}

async function fontDataUrl(url: string): Promise<string> {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`Couldn’t load a font (${res.status}).`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return "data:font/woff2;base64," + btoa(binary);
}

let fontCssJob: Promise<string> | null = null;

/** The scene fonts as @font-face rules with the files inside, so a page drawn as an image carries them. */
export function sceneFontCss(): Promise<string> {
  if (!fontCssJob) {
    const job = Promise.all([fontDataUrl(bricolageUrl), fontDataUrl(monoUrl)]).then(
      ([display, mono]) =>
        `@font-face{font-family:"Bricolage Grotesque";font-style:normal;font-weight:200 800;src:url(${display}) format("woff2")}\n` +
        `@font-face{font-family:"JetBrains Mono";font-style:normal;font-weight:500 600;src:url(${mono}) format("woff2")}`,
    );
    fontCssJob = job;
    job.catch(() => {
      if (fontCssJob === job) fontCssJob = null;
    });
  }
  return fontCssJob;
}

/** The stored pictures as data addresses, so a drawn page carries them; missing ones are skipped. */
export async function scenePictures(ids: readonly string[]): Promise<string[]> {
  const out: string[] = [];
  for (const id of ids) {
    const file = await getMachineFile(id).catch(() => undefined);
    if (file?.blob) out.push(await blobToDataUrl(file.blob));
  }
  return out;
}

// ---------- off-screen drawer ----------

/** What the frame's half of the drawer posts: its page is ready, a drawn moment's markup, or no timeline. */
type DrawerReply =
  | { norvelaDrawer: number; type: "ready"; styles: string }
  | { norvelaDrawer: number; type: "frame"; id: number; markup: string }
  | { norvelaDrawer: number; type: "missing"; id?: number };

// The frame's half, added to each page it loads. The frame has no origin of its own, so nothing
// in the page can reach the app's page: it sets its own timeline, serialises its own root and
// posts the text, tagged with the load it belongs to.
function drawerAgent(load: number): string {
  return `<script>(() => {
  const post = (m) => parent.postMessage(Object.assign({ norvelaDrawer: ${load} }, m), "*");
  const timeline = () => { const t = window.__timelines && window.__timelines.main; return t && typeof t.time === "function" ? t : null; };
  addEventListener("message", (e) => {
    const m = e.data;
    if (e.source !== parent || !m || m.norvelaDrawer !== ${load} || m.type !== "draw") return;
    const tl = timeline(), root = document.getElementById("root");
    if (!tl || !root) return post({ type: "missing", id: m.id });
    tl.time(Math.max(0.001, m.t));
    post({ type: "frame", id: m.id, markup: new XMLSerializer().serializeToString(root) });
  });
  const ready = () => {
    if (!timeline()) return post({ type: "missing" });
    post({ type: "ready", styles: [...document.querySelectorAll("style")].map((s) => s.textContent || "").join("\\n") });
  };
  addEventListener("load", () => (document.fonts ? document.fonts.ready : Promise.resolve()).then(ready, ready));
})();<\/script>`;
}

/** Draws a scene page onto a canvas at any time of its timeline, through an SVG image of its markup. */
export class SceneFrameRenderer {
  readonly width: number;
  readonly height: number;
  private frame: HTMLIFrameElement;
  private loads = 0;
  private ready = false;
  private styles = "";
  private lastMarkup: string | null = null;
  private image: HTMLImageElement | null = null;
  private draws = 0;
  // Whoever waits on the frame: the load in progress, or the moment being drawn.
  private waiting: { settle: (reply: DrawerReply) => void; fail: (error: Error) => void } | null = null;
  private readonly onMessage = (e: MessageEvent) => {
    const reply = e.data as DrawerReply | null;
    if (e.source !== this.frame.contentWindow || !reply || reply.norvelaDrawer !== this.loads) return;
    this.waiting?.settle(reply);
  };

  constructor(width: number, height: number) {
    this.width = width;
    this.height = height;
    const f = document.createElement("iframe");
    f.setAttribute("aria-hidden", "true");
    // Scripts only: an origin of its own would give the page's scripts the app's page and its bridge.
    f.setAttribute("sandbox", "allow-scripts");
    f.tabIndex = -1;
    f.style.cssText = `position:fixed;left:-100000px;top:0;width:${width}px;height:${height}px;border:0;opacity:0;pointer-events:none`;
    document.body.appendChild(f);
    this.frame = f;
    window.addEventListener("message", this.onMessage);
  }

  private wait<T>(start: () => void, take: (reply: DrawerReply) => T | undefined): Promise<T> {
    this.waiting?.fail(new Error(SCENE_LOAD_FAILED));
    return new Promise<T>((resolve, reject) => {
      const waiting = {
        settle: (reply: DrawerReply) => {
          let value: T | undefined;
          try {
            value = take(reply);
          } catch (err) {
            waiting.fail(err as Error);
            return;
          }
          if (value === undefined) return;
          if (this.waiting === waiting) this.waiting = null;
          resolve(value);
        },
        fail: (error: Error) => {
          if (this.waiting === waiting) this.waiting = null;
          reject(error);
        },
      };
      this.waiting = waiting;
      start();
    });
  }

  async load(page: string): Promise<void> {
    const load = ++this.loads;
    this.ready = false;
    this.lastMarkup = null;
    this.image = null;
    const f = this.frame;
    const failed = () => this.waiting?.fail(new Error(SCENE_LOAD_FAILED));
    f.addEventListener("error", failed);
    try {
      const styles = await this.wait(
        () => {
          f.srcdoc = page + drawerAgent(load);
        },
        (reply) => {
          if (reply.type === "missing") throw new Error(SCENE_NO_TIMELINE);
          return reply.type === "ready" ? reply.styles : undefined;
        },
      );
      this.styles = styles.replace(/&/g, "&amp;").replace(/</g, "&lt;");
      this.ready = true;
    } finally {
      f.removeEventListener("error", failed);
    }
  }

  async draw(canvas: HTMLCanvasElement | OffscreenCanvas, t: number): Promise<void> {
    const target = this.frame.contentWindow;
    if (!this.ready || !target) throw new Error(SCENE_NO_TIMELINE);
    const id = ++this.draws;
    const markup = await this.wait(
      () => target.postMessage({ norvelaDrawer: this.loads, type: "draw", id, t }, "*"),
      (reply) => {
        if (reply.type === "missing") throw new Error(SCENE_NO_TIMELINE);
        return reply.type === "frame" && reply.id === id ? reply.markup : undefined;
      },
    );
    if (markup !== this.lastMarkup || !this.image) {
      const { width: w, height: h } = this;
      const svg =
        `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
        `<foreignObject x="0" y="0" width="${w}" height="${h}">` +
        `<html xmlns="http://www.w3.org/1999/xhtml"><head><style>${this.styles}</style></head><body>${markup}</body></html>` +
        "</foreignObject></svg>";
      const img = new Image(w, h);
      img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
      await img.decode();
      this.image = img;
      this.lastMarkup = markup;
    }
    const ctx = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
    if (!ctx) throw new Error(CANVAS_UNREADABLE);
    ctx.drawImage(this.image, 0, 0, this.width, this.height);
  }

  close(): void {
    window.removeEventListener("message", this.onMessage);
    this.waiting?.fail(new Error(SCENE_LOAD_FAILED));
    this.frame.remove();
    this.ready = false;
    this.image = null;
  }
}

// ---------- encoding ----------

/** True when the platform can encode video and render sound off-line. */
export function canMakeVideo(): boolean {
  return typeof VideoEncoder !== "undefined" && typeof OfflineAudioContext !== "undefined";
}

interface Container {
  codec: VideoCodec;
  mp4: boolean;
}

async function pickContainer(width: number, height: number): Promise<Container> {
  const size = { width, height, bitrate: VIDEO_BITRATE };
  warmUpMedia();
  const mp4 = await getFirstEncodableVideoCodec(["avc", "hevc"], size).catch(() => null);
  if (mp4) return { codec: mp4, mp4: true };
  const webm = await getFirstEncodableVideoCodec(["vp9", "vp8", "av1"], size).catch(() => null);
  if (webm) return { codec: webm, mp4: false };
  return fail(NO_VIDEO);
}

function newOutput(mp4: boolean): { output: Output; target: BufferTarget } {
  const target = new BufferTarget();
  const format = mp4 ? new Mp4OutputFormat({ fastStart: "in-memory" }) : new WebMOutputFormat();
  return { output: new Output({ format, target }), target };
}

function newCanvas(width: number, height: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d", { alpha: false });
  if (!ctx) fail(NO_VIDEO);
  return { canvas, ctx };
}

function checkStop(signal?: AbortSignal): void {
  if (signal?.aborted) throw new PackVideoCancelled();
}

function finished(target: BufferTarget): ArrayBuffer {
  if (!target.buffer) throw new Error("The video file came out empty.");
  return target.buffer;
}

/** One sound-less clip of a scene page. */
export async function renderSceneClip(
  drawer: SceneFrameRenderer,
  page: string,
  seconds: number,
  width: number,
  height: number,
  signal?: AbortSignal,
): Promise<{ blob: Blob; type: string }> {
  const { codec, mp4 } = await pickContainer(width, height);
  const { canvas } = newCanvas(width, height);
  const { output, target } = newOutput(mp4);
  const source = new CanvasSource(canvas, { codec, bitrate: VIDEO_BITRATE, keyFrameInterval: KEY_FRAME_SECONDS });
  output.addVideoTrack(source, { frameRate: FRAME_RATE });
  try {
    await output.start();
    await drawer.load(page);
    const frames = Math.max(1, Math.round(seconds * FRAME_RATE));
    for (let k = 0; k < frames; k++) {
      checkStop(signal);
      await drawer.draw(canvas, k / FRAME_RATE);
      await source.add(k / FRAME_RATE, 1 / FRAME_RATE);
    }
    await output.finalize();
  } catch (e) {
    await quietly(() => output.cancel());
    throw e;
  }
  const type = mp4 ? "video/mp4" : "video/webm";
  return { blob: new Blob([finished(target)], { type }), type };
}

async function narrationSound(wav: Blob, seconds: number): Promise<AudioBuffer> {
  const length = Math.max(1, Math.ceil(seconds * VIDEO_SOUND_RATE));
  const ctx = new OfflineAudioContext(2, length, VIDEO_SOUND_RATE);
  const decoded = await ctx.decodeAudioData(await wav.arrayBuffer());
  const src = ctx.createBufferSource();
  src.buffer = decoded;
  src.connect(ctx.destination);
  src.start(0);
  return ctx.startRendering();
}

function factNumbers(scenes: readonly Scene[]): string[] {
  let n = 0;
  return scenes.map((s) => {
    if (s.type === "fact") n++;
    return String(Math.max(1, n)).padStart(2, "0");
  });
}

export interface MediaJobOptions {
  onProgress?: ProgressCallback;
  signal?: AbortSignal;
}

/** The camera-free video: every scene page drawn over the narration, stored in the machine store. */
export async function makePackVideo(
  pack: Pick<ContentPack, "id" | "body" | "wpm" | "facts" | "extras" | "transitions" | "brand" | "narration">,
  aspect: PackAspect,
  { onProgress = () => {}, signal }: MediaJobOptions = {},
): Promise<{ fileId: string; name: string; seconds: number }> {
  if (!canMakeVideo()) fail(NO_VIDEO);
  const narration = pack.narration;
  const wav = narration ? await getMachineFile(narration.fileId).catch(() => undefined) : undefined;
  if (!narration || !wav) fail(NARRATION_FIRST_VIDEO);
  const scenes = narration.lines ? narratedScenes(pack, narration.lines) : null;
  if (!scenes || scenes.length === 0) fail(SCRIPT_CHANGED);

  const size = PACK_VIDEO_SIZES[aspect];
  const { width, height } = size;
  const u = scenes[scenes.length - 1].end;
  useDirectAudioEncoderOnWebKit();
  const { codec, mp4 } = await pickContainer(width, height);
  const soundCodecs: AudioCodec[] = mp4 ? ["aac", "opus"] : ["opus", "vorbis"];
  const soundCodec = await getFirstEncodableAudioCodec(soundCodecs, {
    bitrate: AUDIO_BITRATE,
    numberOfChannels: 2,
    sampleRate: VIDEO_SOUND_RATE,
  }).catch(() => null);

  onProgress({ label: "Getting the sound ready…", fraction: 0 });
  const [sound, fontCss] = await Promise.all([
    soundCodec ? narrationSound(wav.blob, u) : Promise.resolve(null),
    sceneFontCss(),
  ]);
  checkStop(signal);

  const { canvas, ctx } = newCanvas(width, height);
  const { output, target } = newOutput(mp4);
  const video = new CanvasSource(canvas, { codec, bitrate: VIDEO_BITRATE, keyFrameInterval: KEY_FRAME_SECONDS });
  output.addVideoTrack(video, { frameRate: FRAME_RATE });
  const audio = soundCodec ? new AudioBufferSource({ codec: soundCodec, bitrate: AUDIO_BITRATE }) : null;
  if (audio) output.addAudioTrack(audio);
  const drawer = new SceneFrameRenderer(width, height);
  try {
    await output.start();
    const total = Math.max(1, Math.round(u * FRAME_RATE));
    const numbers = factNumbers(scenes);
    let drawn = 0;
    for (let i = 0; i < scenes.length; i++) {
      const scene = scenes[i];
      const images = scene.type === "orbit" ? await scenePictures(scene.extra?.images ?? []) : [];
      const page = sceneComposition(
        scene,
        { width, height, brand: pack.brand, images, words: scene.words ?? [], fontCss, inline: animationLibraryText },
        numbers[i],
      );
      checkStop(signal);
      await drawer.load(page);
      const from = Math.round(scene.start * FRAME_RATE);
      const to = i === scenes.length - 1 ? total : Math.round(scene.end * FRAME_RATE);
      for (let frame = from; frame < to; frame++) {
        checkStop(signal);
        await drawer.draw(canvas, frame / FRAME_RATE - scene.start);
        if (drawn === 0) {
          try {
            ctx.getImageData(0, 0, 1, 1);
          } catch {
            fail(CANVAS_UNREADABLE);
          }
        }
        await video.add(frame / FRAME_RATE, 1 / FRAME_RATE);
        drawn++;
        if (frame % 10 === 0) {
          onProgress({ label: `Drawing scene ${i + 1} of ${scenes.length}`, fraction: 0.02 + (0.94 * frame) / total });
        }
      }
    }
    if (audio && sound) await audio.add(sound);
    onProgress({ label: "Finishing the file…", fraction: 0.97 });
    await output.finalize();
  } catch (e) {
    await quietly(() => output.cancel());
    throw e;
  } finally {
    drawer.close();
  }

  const ext = mp4 ? "mp4" : "webm";
  const type = mp4 ? "video/mp4" : "video/webm";
  const fileId = videoFileId(pack.id, aspect);
  const name = videoFileName(aspect, ext);
  await putMachineFile({ id: fileId, name, type, blob: new Blob([finished(target)], { type }) });
  onProgress({ label: "Done", fraction: 1 });
  return { fileId, name, seconds: u };
}

// ---------- scenes on the Studio timeline ----------

/** Draws each motion scene as a clip and lays it over the narration's edit where the voice reaches it. */
export async function placeScenesOnTimeline(
  pack: Pick<
    ContentPack,
    "id" | "body" | "wpm" | "facts" | "extras" | "transitions" | "brand" | "narration" | "projectId"
  >,
  { onProgress = () => {}, signal }: MediaJobOptions = {},
): Promise<number> {
  if (!canMakeVideo()) fail(NO_VIDEO);
  const first = pack.projectId ? await getProject(pack.projectId).catch(() => undefined) : undefined;
  const lines = pack.narration?.lines;
  if (!first || !lines) fail(NARRATION_FIRST_SCENES);
  const all = narratedScenes(pack, lines) ?? [];
  const numbers = factNumbers(all.filter((s) => s.type !== "talk"));
  const scenes = all.filter((s) => s.type !== "talk");
  if (scenes.length === 0) fail(NO_SCENES);

  const { width, height } = first.aspect === "9:16" ? PACK_VIDEO_SIZES["9:16"] : PACK_VIDEO_SIZES["16:9"];
  const fontCss = await sceneFontCss();
  const drawer = new SceneFrameRenderer(width, height);
  const stored: string[] = [];
  const overlays: Overlay[] = [];
  try {
    for (let i = 0; i < scenes.length; i++) {
      const scene = scenes[i];
      onProgress({ label: `Drawing scene ${i + 1} of ${scenes.length}`, fraction: i / scenes.length });
      const images = scene.type === "orbit" ? await scenePictures(scene.extra?.images ?? []) : [];
      const page = sceneComposition(
        scene,
        { width, height, brand: pack.brand, images, fontCss, inline: animationLibraryText },
        numbers[i],
      );
      const length = scene.end - scene.start;
      const clip = await renderSceneClip(drawer, page, length, width, height, signal);
      const fileId = crypto.randomUUID();
      const ext = clip.type === "video/mp4" ? "mp4" : "webm";
      await putStudioFile({ id: fileId, name: `${scene.name}.${ext}`, type: clip.type, blob: clip.blob });
      stored.push(fileId);
      overlays.push({
        id: SCENE_CLIP_PREFIX + crypto.randomUUID(),
        fileId,
        kind: "video",
        name: scene.name,
        start: scene.start,
        length,
        layout: "full",
      });
    }
    checkStop(signal);
    const edit = (await getProject(first.id)) ?? first;
    const oldClips = edit.overlays.filter((o) => o.id.startsWith(SCENE_CLIP_PREFIX));
    await putProject({
      ...edit,
      overlays: [...edit.overlays.filter((o) => !o.id.startsWith(SCENE_CLIP_PREFIX)), ...overlays],
    });
    // The edit no longer points at the old clips, so their files can go.
    for (const o of oldClips) await quietly(() => deleteStudioFile(o.fileId));
  } catch (e) {
    for (const id of stored) await quietly(() => deleteStudioFile(id));
    throw e;
  } finally {
    drawer.close();
  }
  onProgress({ label: "Done", fraction: 1 });
  return scenes.length;
}
