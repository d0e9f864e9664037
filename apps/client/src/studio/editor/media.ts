// Media chores of the editor: reading a file's length and size, and adding a further
// camera to a take, lined up with the take by their sound.
import { alignBySound } from "../../record/align";
import { angleFileId, getStudioFile, putStudioFile, putTake, type Angle, type Take } from "../../record/studioDb";
import { releaseMedia } from "../../lib/releaseMedia";
import { newId } from "../../lib/script";
import { decodeAudio } from "../export/decode";
import { cameraMessage } from "./rules";

export const PROBE_FALLBACK = 6;
export const NOT_A_VIDEO = "That file doesn’t play as a video here. Try an MP4.";
export const CAMERA_FAILED = "That camera couldn’t be added.";
export const LINING_UP = "Lining the new camera up by its sound…";
const ALIGN_RATE = 16_000;

function readMetadata<T>(blob: Blob, kind: "video" | "audio", read: (el: HTMLMediaElement | null) => T): Promise<T> {
  return new Promise((resolve) => {
    const el = document.createElement(kind);
    const url = URL.createObjectURL(blob);
    const done = (ok: boolean) => {
      const answer = read(ok ? el : null);
      releaseMedia(el);
      URL.revokeObjectURL(url);
      resolve(answer);
    };
    el.preload = "metadata";
    el.muted = true;
    el.onloadedmetadata = () => done(true);
    el.onerror = () => done(false);
    el.src = url;
  });
}

export function probeDuration(blob: Blob, kind: "video" | "audio"): Promise<number> {
  return readMetadata(blob, kind, (el) => (el && Number.isFinite(el.duration) && el.duration > 0 ? el.duration : PROBE_FALLBACK));
}

export function probeVideo(blob: Blob): Promise<{ duration: number; width: number; height: number }> {
  return readMetadata(blob, "video", (el) => {
    const v = el as HTMLVideoElement | null;
    const duration = v && Number.isFinite(v.duration) && v.duration > 0 ? v.duration : 0;
    return { duration, width: v?.videoWidth || 1280, height: v?.videoHeight || 720 };
  });
}

async function firstChannel(blob: Blob): Promise<Float32Array | null> {
  const ctx = new OfflineAudioContext(1, 1, ALIGN_RATE);
  const buffer = await decodeAudio(blob, ctx);
  return buffer ? buffer.getChannelData(0) : null;
}

/** Stores the file as a new camera of the take; returns the saved take and the text to show. */
export async function addCamera(take: Take, file: File): Promise<{ take: Take; message: string }> {
  const probe = await probeVideo(file);
  if (probe.duration <= 0) throw new Error(NOT_A_VIDEO);
  const id = newId();
  await putStudioFile({ id: angleFileId(take.id, id), name: file.name, type: file.type, blob: file });
  const own = await getStudioFile(take.id);
  const [a, b] = await Promise.all([own ? firstChannel(own.blob) : null, firstChannel(file)]);
  const found = a && b ? alignBySound(a, ALIGN_RATE, b, ALIGN_RATE) : null;
  const before = take.angles?.length ?? 0;
  const angle: Angle = {
    id,
    name: file.name,
    mime: file.type,
    width: probe.width,
    height: probe.height,
    size: file.size,
    duration: probe.duration,
    offset: found ? found.offset : 0,
    synced: found ? "sound" : "none",
  };
  const next: Take = { ...take, angles: [...(take.angles ?? []), angle] };
  await putTake(next);
  return { take: next, message: cameraMessage(before, !!found) };
}
