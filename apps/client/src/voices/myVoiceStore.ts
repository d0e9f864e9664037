// The one stored My voice profile of this device, kept as a file record of
// the Studio database, and the listeners told when it changes.
import { deleteStudioFile, getStudioFile, putStudioFile, type StoredFile } from "../record/studioDb";

/** Tensors as they cross the worker boundary and are stored: handed back unchanged. */
export type SerializedTensors = Record<string, { type: string; dims: number[]; data: ArrayLike<number | bigint> }>;

export interface MyVoiceProfile {
  name: string;
  createdAt: number;
  consentHeard: string;
  sample: Blob;
  voice: SerializedTensors;
  engine: "chatterbox-turbo";
}

export const MY_VOICE_FILE_ID = "my-voice-profile";

const listeners = new Set<() => void>();

function announce(): void {
  for (const fn of [...listeners]) fn();
}

/** The stored profile with its sample, or null (a read failure counts as none). */
export async function loadMyVoice(): Promise<MyVoiceProfile | null> {
  let record: StoredFile | undefined;
  try {
    record = await getStudioFile(MY_VOICE_FILE_ID);
  } catch {
    return null;
  }
  if (!record?.profile || typeof record.profile !== "object") return null;
  return { ...(record.profile as Omit<MyVoiceProfile, "sample">), sample: record.blob };
}

/** Stores the profile in place of any earlier one. */
export async function saveMyVoice(profile: MyVoiceProfile): Promise<void> {
  const { sample, ...rest } = profile;
  await putStudioFile({ id: MY_VOICE_FILE_ID, name: "my-voice.wav", type: "audio/wav", blob: sample, profile: rest });
  announce();
}

export async function deleteMyVoice(): Promise<void> {
  await deleteStudioFile(MY_VOICE_FILE_ID);
  announce();
}

/** Calls `listener` after every save and delete; answers the function that stops it. */
export function onMyVoiceChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
