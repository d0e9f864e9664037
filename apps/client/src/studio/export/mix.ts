// The offline sound mix of an edit: the voice of every kept part through the voice
// chain, screen sound, music and voice-overs, rendered at 48 kHz stereo, whole or in pieces.
import { getStudioFile, projectAudio, projectScreen, type AudioSettings, type Project } from "../../record/studioDb";
import type { EditPlan } from "../plan";
import {
  buildVoiceChain,
  emptyLoudness,
  loadGateWorklet,
  loudnessGain,
  measureLoudness,
  normalizeLoudness,
} from "../voiceChain";
import { openSound, type SoundFile } from "./soundFile";
import { MIX_CHANNELS, MIX_RATE } from "./rules";

export const FADE = 0.008;
export const MUSIC_FADE = 1.5;

/** Edit time rendered per piece when the mix is handed on in pieces. */
export const MIX_PIECE_SECONDS = 20;
/**
 * Sound rendered before each piece and thrown away, so the gate, filters and
 * compressors reach the piece in the state the whole render would have them in.
 */
export const MIX_LEAD_SECONDS = 3;

/** Sound decoded past the end of what a span plays. */
const STRETCH_MARGIN_SECONDS = 0.1;

/** Frames an audio context renders at a time. */
const QUANTUM = 128;

type Blobs = ReadonlyMap<string, Blob>;

/** A gain automation event in edit time: a step to `v`, or a straight ramp ending at `v`. */
interface GainEvent {
  t: number;
  v: number;
  ramp: boolean;
}

/** One sound of the mix: a stretch of a sound file placed in edit time. */
interface Placed {
  sound: SoundFile;
  voice: boolean;
  at: number;
  from: number;
  len: number;
  gain: GainEvent[] | null;
}

function faded(sound: SoundFile, voice: boolean, t: number, from: number, len: number): Placed {
  const gain: GainEvent[] = [
    { t, v: 0, ramp: false },
    { t: t + FADE, v: 1, ramp: true },
    { t: Math.max(t + FADE, t + len - FADE), v: 1, ramp: false },
    { t: t + len, v: 0, ramp: true },
  ];
  return { sound, voice, at: t, from, len, gain };
}

/** The automation's value at time x, with events taken in time order as the platform keeps them. */
export function gainAt(events: readonly GainEvent[], x: number, initial = 1): number {
  const sorted = [...events].sort((a, b) => a.t - b.t);
  let t0 = 0;
  let v0 = initial;
  for (const e of sorted) {
    if (e.t <= x) {
      t0 = e.t;
      v0 = e.v;
      continue;
    }
    return e.ramp ? v0 + ((e.v - v0) * (x - t0)) / (e.t - t0) : v0;
  }
  return v0;
}

/** Everything the mix plays and the files it reads them from; a take used by several clips is opened once. */
async function gatherSounds(
  plan: EditPlan,
  project: Project,
  takeBlobs: Blobs,
  screenBlobs: Blobs,
  ctx: BaseAudioContext,
): Promise<{ placed: Placed[]; files: SoundFile[] }> {
  const duration = plan.duration;
  const placed: Placed[] = [];
  const files: SoundFile[] = [];
  const opened = new Map<Blob, Promise<SoundFile | null>>();
  const open = (blob: Blob) => {
    let p = opened.get(blob);
    if (!p) {
      p = openSound(blob, ctx)
        .catch(() => null)
        .then((f) => {
          if (f) files.push(f);
          return f;
        });
      opened.set(blob, p);
    }
    return p;
  };
  const openStored = async (fileId: string) => {
    try {
      const file = await getStudioFile(fileId);
      return file ? await open(file.blob) : null;
    } catch {
      return null;
    }
  };

  for (const cp of plan.clips) {
    const blob = takeBlobs.get(cp.take.id);
    const sound = blob ? await open(blob) : null;
    if (!sound) continue;
    let t = cp.offset;
    for (const s of cp.segs) {
      const len = s.end - s.start;
      placed.push(faded(sound, true, t, s.start, len));
      t += len;
    }
  }

  if (projectScreen(project).sound) {
    for (const cp of plan.clips) {
      if (!cp.take.screen?.sound) continue;
      const blob = screenBlobs.get(cp.take.id);
      const sound = blob ? await open(blob) : null;
      if (!sound) continue;
      const length = await sound.duration();
      let t = cp.offset;
      for (const s of cp.segs) {
        const len = s.end - s.start;
        if (s.start < length) placed.push(faded(sound, false, t, s.start, len));
        t += len;
      }
    }
  }

  if (project.music) {
    const sound = await openStored(project.music.fileId);
    if (sound) {
      const b = Math.min(duration, await sound.duration());
      const vol = project.music.volume;
      const gain: GainEvent[] = [
        { t: 0, v: vol, ramp: false },
        { t: Math.max(0, b - MUSIC_FADE), v: vol, ramp: false },
        { t: b, v: 0, ramp: true },
      ];
      if (b > 0) placed.push({ sound, voice: false, at: 0, from: 0, len: b, gain });
    }
  }

  for (const vo of project.voiceovers ?? []) {
    if (vo.start >= duration) continue;
    const sound = await openStored(vo.fileId);
    if (!sound) continue;
    const len = Math.min(await sound.duration(), duration - vo.start);
    placed.push({ sound, voice: false, at: Math.max(0, vo.start), from: 0, len, gain: null });
  }
  return { placed, files };
}

/**
 * Renders frames [first, first + frames) of the mix. The context starts at edit time
 * `origin` (at most `first`); sounds already playing there start part-way through,
 * with their gain picked up where it stands.
 */
async function renderSpan(
  sounds: readonly Placed[],
  settings: AudioSettings,
  origin: number,
  end: number,
): Promise<AudioBuffer> {
  const ctx = new OfflineAudioContext(MIX_CHANNELS, Math.max(1, end - origin), MIX_RATE);
  const gate = settings.denoise ? await loadGateWorklet(ctx) : false;
  const chain = buildVoiceChain(ctx, settings, gate);
  chain.output.connect(ctx.destination);
  const s = origin / MIX_RATE;
  const e = end / MIX_RATE;

  for (const p of sounds) {
    if (p.at >= e || (origin > 0 && p.at + p.len <= s)) continue;
    // Only the part of the file this span plays is decoded (a little more, for the resampler).
    const skip = Math.max(0, s - p.at);
    const heard = Math.min(p.len - skip, e - Math.max(p.at, s));
    const piece = await p.sound.stretch(p.from + skip, p.from + skip + heard + STRETCH_MARGIN_SECONDS);
    if (!piece) continue;
    const src = ctx.createBufferSource();
    src.buffer = piece.buffer;
    let to: AudioNode = p.voice ? chain.input : ctx.destination;
    if (p.gain) {
      const g = ctx.createGain();
      if (p.at >= s) {
        for (const ev of p.gain) {
          if (ev.ramp) g.gain.linearRampToValueAtTime(ev.v, ev.t - s);
          else g.gain.setValueAtTime(ev.v, ev.t - s);
        }
      } else {
        g.gain.setValueAtTime(gainAt(p.gain, s), 0);
        for (const ev of [...p.gain].sort((a, b) => a.t - b.t)) {
          if (ev.t <= s) continue;
          if (ev.ramp) g.gain.linearRampToValueAtTime(ev.v, ev.t - s);
          else g.gain.setValueAtTime(ev.v, ev.t - s);
        }
      }
      g.connect(to);
      to = g;
    }
    src.connect(to);
    // A stretch can begin a little after the time asked for (its first packet's time): play
    // it that much later rather than from before its start.
    const offset = p.from + skip - piece.start;
    const late = Math.max(0, -offset);
    src.start(Math.max(0, p.at - s) + late, Math.max(0, offset), Math.max(0, p.len - skip - late));
  }
  return ctx.startRendering();
}

/** Frames of the mix of an edit this long: at least one. */
export const mixFrames = (duration: number) => Math.max(1, Math.ceil(duration * MIX_RATE));

/** The context that decodes the mix's sounds: 48 kHz, like the mix. */
const decodingContext = () => new OfflineAudioContext(MIX_CHANNELS, 1, MIX_RATE);

export async function mixEdit(
  plan: EditPlan,
  project: Project,
  takeBlobs: Blobs,
  screenBlobs: Blobs,
): Promise<AudioBuffer> {
  const settings = projectAudio(project);
  const frames = mixFrames(plan.duration);
  const { placed, files } = await gatherSounds(plan, project, takeBlobs, screenBlobs, decodingContext());
  try {
    const rendered = await renderSpan(placed, settings, 0, frames);
    if (settings.normalize) normalizeLoudness(rendered);
    return rendered;
  } finally {
    for (const f of files) f.close();
  }
}

export interface MixPieceOptions {
  /** Edit time per piece, in seconds. */
  pieceSeconds?: number;
  signal?: AbortSignal;
  /** Called with the share of the measuring done, 0–1, after each piece (only with normalising on). */
  onProgress?: (fraction: number) => void;
  /**
   * Pieces the loudness pass renders that start before this edit time (seconds) are kept
   * and handed on as they are, rather than rendered a second time. A single piece always is.
   */
  keepSeconds?: number;
}

/** Pieces the loudness pass renders at once; each render runs on its own audio thread. */
const MEASURE_AT_ONCE = 2;

/** A mix ready to be handed on piece by piece: its sounds are open and its loudness measured. */
export interface MixInPieces {
  /** Where each piece starts, in seconds of edit time. */
  readonly starts: readonly number[];
  /**
   * Hands the pieces to `take` in order, as one array of samples per channel, with where
   * each starts. Each piece is rendered once `due` (if given) says its start is due, so
   * no piece is held while waiting. The arrays are only valid during the call. Stops
   * early when the signal fires.
   */
  handOn(
    take: (channels: Float32Array[], start: number) => Promise<void>,
    signal?: AbortSignal,
    due?: (start: number) => Promise<void>,
  ): Promise<void>;
  close(): void;
}

/**
 * Opens the mix of an edit for handing on in pieces, so that neither the whole render
 * nor a second copy of it is held: each piece is rendered with a lead-in that is thrown
 * away, and with normalising on, the pieces are rendered here first to measure the
 * loudness, then again as they are handed on at the gain it gives (but for those
 * `keepSeconds` keeps). Together the pieces are exactly as many frames as the whole mix.
 */
export async function openMixInPieces(
  plan: EditPlan,
  project: Project,
  takeBlobs: Blobs,
  screenBlobs: Blobs,
  { pieceSeconds = MIX_PIECE_SECONDS, signal, onProgress, keepSeconds = 0 }: MixPieceOptions = {},
): Promise<MixInPieces> {
  const settings = projectAudio(project);
  const frames = mixFrames(plan.duration);
  const { placed: sounds, files } = await gatherSounds(plan, project, takeBlobs, screenBlobs, decodingContext());
  const close = () => {
    for (const f of files) f.close();
  };
  // Pieces start on the render quantum, so the compressors work through the same
  // blocks as in the whole render.
  const step = Math.max(1, Math.round((pieceSeconds * MIX_RATE) / QUANTUM)) * QUANTUM;
  const lead = Math.round((MIX_LEAD_SECONDS * MIX_RATE) / QUANTUM) * QUANTUM;
  const starts: number[] = [];
  for (let first = 0; first < frames; first += step) starts.push(first);

  /** The channels of piece k, without its lead-in. */
  const renderPiece = async (k: number): Promise<Float32Array<ArrayBuffer>[]> => {
    const first = starts[k];
    const end = Math.min(frames, first + step);
    const origin = Math.max(0, first - lead);
    const out = await renderSpan(sounds, settings, origin, end);
    const channels: Float32Array<ArrayBuffer>[] = [];
    for (let c = 0; c < out.numberOfChannels; c++)
      channels.push(out.getChannelData(c).subarray(first - origin, end - origin));
    return channels;
  };

  let gain = 1;
  const kept: (Float32Array<ArrayBuffer>[] | null)[] = [];
  try {
    if (settings.normalize) {
      const stats = emptyLoudness();
      const ahead: Promise<Float32Array<ArrayBuffer>[]>[] = [];
      for (let k = 0; k < starts.length && !signal?.aborted; k++) {
        while (ahead.length < MEASURE_AT_ONCE && k + ahead.length < starts.length)
          ahead.push(renderPiece(k + ahead.length));
        const channels = await ahead.shift()!;
        measureLoudness(channels, stats);
        onProgress?.((k + 1) / starts.length);
        if (starts.length === 1 || starts[k] < keepSeconds * MIX_RATE) kept[k] = channels;
      }
      await Promise.allSettled(ahead);
      gain = loudnessGain(stats);
    }
  } catch (err) {
    close();
    throw err;
  }

  return {
    starts: starts.map((f) => f / MIX_RATE),
    async handOn(take, stop, due) {
      for (let k = 0; k < starts.length && !stop?.aborted; k++) {
        await due?.(starts[k] / MIX_RATE);
        if (stop?.aborted) break;
        let channels: Float32Array[] | null = kept[k] ?? (await renderPiece(k));
        kept[k] = null;
        if (gain !== 1) for (const data of channels) for (let i = 0; i < data.length; i++) data[i] *= gain;
        await take(channels, starts[k] / MIX_RATE);
        // Dropped before the next piece renders, so only one rendered here is ever held.
        channels = null;
      }
    },
    close,
  };
}

/** The same mix as `mixEdit`, handed to `take` piece by piece in order (see `openMixInPieces`). */
export async function mixEditInPieces(
  plan: EditPlan,
  project: Project,
  takeBlobs: Blobs,
  screenBlobs: Blobs,
  take: (piece: AudioBuffer) => Promise<void>,
  options: MixPieceOptions = {},
): Promise<void> {
  const mix = await openMixInPieces(plan, project, takeBlobs, screenBlobs, options);
  try {
    await mix.handOn(async (channels) => {
      const piece = new AudioBuffer({
        numberOfChannels: channels.length,
        length: channels[0].length,
        sampleRate: MIX_RATE,
      });
      channels.forEach((data, c) => piece.copyToChannel(data as Float32Array<ArrayBuffer>, c));
      await take(piece);
    }, options.signal);
  } finally {
    mix.close();
  }
}
