// The offline sound mix of an edit: the voice of every kept part through the voice
// chain, screen sound, music and voice-overs, rendered at 48 kHz stereo.
import { getStudioFile, projectAudio, projectScreen, type Project } from "../../record/studioDb";
import type { EditPlan } from "../plan";
import { buildVoiceChain, loadGateWorklet, normalizeLoudness } from "../voiceChain";
import { decodeAudio } from "./decode";
import { MIX_CHANNELS, MIX_RATE } from "./rules";

export const FADE = 0.008;
export const MUSIC_FADE = 1.5;

type Blobs = ReadonlyMap<string, Blob>;

function fadedPiece(ctx: OfflineAudioContext, buf: AudioBuffer, to: AudioNode, t: number, start: number, len: number): void {
  const src = ctx.createBufferSource();
  src.buffer = buf;
  const g = ctx.createGain();
  g.gain.setValueAtTime(0, t);
  g.gain.linearRampToValueAtTime(1, t + FADE);
  g.gain.setValueAtTime(1, Math.max(t + FADE, t + len - FADE));
  g.gain.linearRampToValueAtTime(0, t + len);
  src.connect(g).connect(to);
  src.start(t, start, len);
}

async function decodeStored(fileId: string, ctx: BaseAudioContext): Promise<AudioBuffer | null> {
  try {
    const file = await getStudioFile(fileId);
    return file ? await decodeAudio(file.blob, ctx) : null;
  } catch {
    return null;
  }
}

export async function mixEdit(plan: EditPlan, project: Project, takeBlobs: Blobs, screenBlobs: Blobs): Promise<AudioBuffer> {
  const duration = plan.duration;
  const ctx = new OfflineAudioContext(MIX_CHANNELS, Math.max(1, Math.ceil(duration * MIX_RATE)), MIX_RATE);
  const settings = projectAudio(project);
  const gate = settings.denoise ? await loadGateWorklet(ctx) : false;
  const chain = buildVoiceChain(ctx, settings, gate);
  chain.output.connect(ctx.destination);

  // A take used by several clips is decoded once.
  const decoded = new Map<Blob, Promise<AudioBuffer | null>>();
  const decodeOnce = (blob: Blob) => {
    let p = decoded.get(blob);
    if (!p) decoded.set(blob, (p = decodeAudio(blob, ctx)));
    return p;
  };

  for (const cp of plan.clips) {
    const blob = takeBlobs.get(cp.take.id);
    const buf = blob ? await decodeOnce(blob) : null;
    if (!buf) continue;
    let t = cp.offset;
    for (const s of cp.segs) {
      const len = s.end - s.start;
      fadedPiece(ctx, buf, chain.input, t, s.start, len);
      t += len;
    }
  }

  if (projectScreen(project).sound) {
    for (const cp of plan.clips) {
      if (!cp.take.screen?.sound) continue;
      const blob = screenBlobs.get(cp.take.id);
      const buf = blob ? await decodeOnce(blob) : null;
      if (!buf) continue;
      let t = cp.offset;
      for (const s of cp.segs) {
        const len = s.end - s.start;
        if (s.start < buf.duration) fadedPiece(ctx, buf, ctx.destination, t, s.start, len);
        t += len;
      }
    }
  }

  if (project.music) {
    const buf = await decodeStored(project.music.fileId, ctx);
    if (buf) {
      const b = Math.min(duration, buf.duration);
      const vol = project.music.volume;
      const src = ctx.createBufferSource();
      src.buffer = buf;
      const g = ctx.createGain();
      g.gain.setValueAtTime(vol, 0);
      g.gain.setValueAtTime(vol, Math.max(0, b - MUSIC_FADE));
      g.gain.linearRampToValueAtTime(0, b);
      src.connect(g).connect(ctx.destination);
      if (b > 0) src.start(0, 0, b);
    }
  }

  for (const vo of project.voiceovers ?? []) {
    if (vo.start >= duration) continue;
    const buf = await decodeStored(vo.fileId, ctx);
    if (!buf) continue;
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(ctx.destination);
    src.start(Math.max(0, vo.start), 0, Math.min(buf.duration, duration - vo.start));
  }

  const rendered = await ctx.startRendering();
  if (settings.normalize) normalizeLoudness(rendered);
  return rendered;
}
