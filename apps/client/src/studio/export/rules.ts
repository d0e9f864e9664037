// Pure rules of the exporter: file names, bit rates, codec order, the frame count,
// and the times each video file will be asked for, worked out before the frame loop.
import type { Project, Take } from "../../record/studioDb";
import { angleForLayout, layoutAt } from "../plan/layouts";
import { takeTimeAt } from "../plan/segments";
import type { ClipPlan, EditPlan } from "../plan";

export const FPS = 30;
export const MIX_RATE = 48000;
export const MIX_CHANNELS = 2;
export const VIDEO_SOUND_BITRATE = 160_000;
export const M4A_BITRATE = 192_000;
export const KEY_FRAME_SECONDS = 2;

export const CANT_MAKE_VIDEO = "This browser can’t make video files. Try Chrome, Edge or Safari.";
export const CANT_MAKE_AUDIO = "This browser can’t make audio files. Try Chrome, Edge or Safari.";
export const missingTakeText = (title: string) => `The recording for “${title}” is missing from this device.`;
export const missingScreenText = (title: string) => `The screen recording for “${title}” is missing from this device.`;

export function videoBitrate(quality: number, anyScreenTake: boolean): number {
  if (quality === 1440) return 16_000_000;
  if (quality === 1080) return anyScreenTake ? 12_000_000 : 8_000_000;
  return anyScreenTake ? 6_000_000 : 4_000_000;
}

export function exportName(title: string, fallback: string, ext: string): string {
  const kept = title.replace(/[^A-Za-z0-9_\- ]+/g, "").trim().slice(0, 60);
  return `${kept || fallback}.${ext}`;
}

export type VideoCodecName = "avc" | "hevc" | "vp9" | "vp8" | "av1";
export type AudioCodecName = "aac" | "opus" | "vorbis";

/** Asks the platform which codec of a list it can encode; a probe that throws counts as none. */
export interface CodecProbe {
  video(list: VideoCodecName[], opts: { width: number; height: number; bitrate: number }): Promise<VideoCodecName | null>;
  audio(list: AudioCodecName[], opts: { bitrate: number }): Promise<AudioCodecName | null>;
}

export interface CodecChoice {
  container: "mp4" | "webm";
  video: VideoCodecName;
  audio: AudioCodecName | null;
}

async function safely<T>(ask: () => Promise<T | null>): Promise<T | null> {
  try {
    return await ask();
  } catch {
    return null;
  }
}

/** MP4 whenever H.264 or H.265 can be made, else WebM; the sound codec follows the container. */
export async function chooseVideoCodecs(probe: CodecProbe, width: number, height: number, bitrate: number): Promise<CodecChoice> {
  const opts = { width, height, bitrate };
  const mp4 = await safely(() => probe.video(["avc", "hevc"], opts));
  if (mp4) {
    const audio = await safely(() => probe.audio(["aac", "opus"], { bitrate: VIDEO_SOUND_BITRATE }));
    return { container: "mp4", video: mp4, audio };
  }
  const webm = await safely(() => probe.video(["vp9", "vp8", "av1"], opts));
  if (!webm) throw new Error(CANT_MAKE_VIDEO);
  const audio = await safely(() => probe.audio(["opus", "vorbis"], { bitrate: VIDEO_SOUND_BITRATE }));
  return { container: "webm", video: webm, audio };
}

export const frameCount = (duration: number) => Math.max(1, Math.round(duration * FPS));

/** Index of the clip that plays at edit time p: the first one not yet over, else the last. */
export function clipIndexAt(clips: readonly Pick<ClipPlan, "offset" | "length">[], p: number): number {
  for (let k = 0; k < clips.length; k++) if (p < clips[k].offset + clips[k].length) return k;
  return clips.length - 1;
}

export function takeTimeOfClip(cp: Pick<ClipPlan, "segs" | "offset">, p: number): number {
  return takeTimeAt(cp.segs, Math.max(0, p - cp.offset))?.time ?? 0;
}

/** The angle shown at take time w of a clip, with the time in that angle's own file, or none. */
export function angleAt(cp: Pick<ClipPlan, "clip" | "take">, project: Project, w: number): { id: string; time: number } | null {
  const angle = angleForLayout(layoutAt(cp.clip, cp.take, project, w), cp.take);
  if (!angle) return null;
  const t = w + angle.offset;
  return t >= 0 && t < angle.duration ? { id: angle.id, time: t } : null;
}

export interface FrameTimes {
  /** Per clip: the take time of each of its frames, in frame order. */
  clips: number[][];
  /** Per clip: angle id → the angle's own times on the frames that show it. */
  angles: Map<string, number[]>[];
  /** Per overlay (project order): its own time on each frame it is shown; video overlays only. */
  overlays: number[][];
}

export function gatherFrameTimes(plan: Pick<EditPlan, "clips" | "duration">, project: Project): FrameTimes {
  const n = frameCount(plan.duration);
  const clips: number[][] = plan.clips.map(() => []);
  const overlays: number[][] = project.overlays.map(() => []);
  for (let d = 0; d < n; d++) {
    const p = d / FPS;
    if (plan.clips.length > 0) {
      const k = clipIndexAt(plan.clips, p);
      clips[k].push(takeTimeOfClip(plan.clips[k], p));
    }
    project.overlays.forEach((o, j) => {
      if (o.kind === "video" && o.start <= p && p < o.start + o.length) overlays[j].push(p - o.start);
    });
  }
  const angles = plan.clips.map((cp, k) => {
    const lists = new Map<string, number[]>();
    for (const w of clips[k]) {
      const a = angleAt(cp, project, w);
      if (!a) continue;
      let list = lists.get(a.id);
      if (!list) lists.set(a.id, (list = []));
      list.push(a.time);
    }
    return lists;
  });
  return { clips, angles, overlays };
}

export function anyScreenTake(plan: Pick<EditPlan, "clips">): boolean {
  return plan.clips.some((c) => !!(c.take as Take).screen);
}
