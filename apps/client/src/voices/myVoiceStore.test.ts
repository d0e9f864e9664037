import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, it, vi } from "vitest";
import { closeStudioDb, getStudioFile } from "../record/studioDb";
import { deleteMyVoice, loadMyVoice, MY_VOICE_FILE_ID, onMyVoiceChange, saveMyVoice, type MyVoiceProfile } from "./myVoiceStore";
import { encodeWav } from "./wav";

afterEach(async () => {
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
});

function profile(name: string): MyVoiceProfile {
  return {
    name,
    createdAt: 1_765_000_000_000,
    consentHeard: "i'm sam and i agree to norvela making a copy of my voice for my own videos",
    sample: encodeWav(new Float32Array(480_000).fill(0.25), 24_000),
    voice: {
      audio_tokens: { type: "int64", dims: [1, 3], data: BigInt64Array.from([1n, 2n, 3n]) },
      speaker_embeddings: { type: "float32", dims: [1, 192], data: new Float32Array(192).fill(0.5) },
    },
    engine: "chatterbox-turbo",
  };
}

describe("My voice profile", () => {
  it("round-trips through the Studio files store as one record, replacing the earlier one", async () => {
    expect(await loadMyVoice()).toBeNull();
    await saveMyVoice(profile("Ada"));
    await saveMyVoice(profile("Sam"));
    const record = await getStudioFile(MY_VOICE_FILE_ID);
    expect(record).toMatchObject({ id: "my-voice-profile", name: "my-voice.wav", type: "audio/wav" });
    expect(record?.profile).not.toHaveProperty("sample");
    const back = await loadMyVoice();
    const { sample, ...rest } = profile("Sam");
    expect(back).toMatchObject(rest);
    expect(back?.voice.audio_tokens.data).toBeInstanceOf(BigInt64Array);
    expect(back?.sample.size).toBe(960_044);
    expect(Buffer.compare(Buffer.from(await back!.sample.arrayBuffer()), Buffer.from(await sample.arrayBuffer()))).toBe(0);
  });

  it("tells listeners of saves and deletes until they unsubscribe", async () => {
    const heard = vi.fn();
    const stop = onMyVoiceChange(heard);
    await saveMyVoice(profile("Sam"));
    await deleteMyVoice();
    expect(heard).toHaveBeenCalledTimes(2);
    expect(await loadMyVoice()).toBeNull();
    stop();
    await saveMyVoice(profile("Sam"));
    expect(heard).toHaveBeenCalledTimes(2);
  });

  it("a record without a profile, or a failed read, counts as none", async () => {
    const { putStudioFile } = await import("../record/studioDb");
    await putStudioFile({ id: MY_VOICE_FILE_ID, name: "my-voice.wav", type: "audio/wav", blob: new Blob([]) });
    expect(await loadMyVoice()).toBeNull();
    await closeStudioDb();
    globalThis.indexedDB = undefined as unknown as IDBFactory;
    expect(await loadMyVoice()).toBeNull();
  });
});
