// @vitest-environment jsdom
// The dialog from recording to a kept voice: the real worker handler with the
// stand-in model library, the Studio store on fake-indexeddb, and the decoder
// and transcriber replaced (jsdom has neither an audio decoder nor the model).
import "fake-indexeddb/auto";
import { Blob as NodeBlob } from "node:buffer";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCloneHandler } from "./clone-worker.js";
import { setCloneWorkerFactoryForTests, type CloneWorkerLike } from "./cloneClient";
import { installFakeMic } from "./fakeMic.testkit";
import { MyVoiceDialog } from "./MyVoiceDialog";
import { loadMyVoice, saveMyVoice } from "./myVoiceStore";
import { encodeWav } from "./wav";

const heard = vi.hoisted(() => ({ words: [] as string[], rates: [] as number[], speech: 10, decoded: [] as number[] }));

vi.mock("./myVoiceAudio", async (original) => {
  const real = await original<typeof import("./myVoiceAudio")>();
  return {
    ...real,
    // 12 s with `heard.speech` seconds of tone, as any decoder would give it.
    decodeToMono: async (_file: Blob, rate: number) => {
      heard.decoded.push(rate);
      const out = new Float32Array(12 * rate);
      for (let i = rate; i < rate * (1 + heard.speech); i++) out[i] = 0.3 * Math.sin(i / 7);
      return out;
    },
  };
});

vi.mock("../lib/speech/engine", () => ({
  transcribeSamples: async (_samples: Float32Array, rate: number) => {
    heard.rates.push(rate);
    return heard.words;
  },
}));

const CONSENT = "I'm Sam and I agree to Norvela making a copy of my voice for my own videos Start small with one short video you would like to watch yourself";

function cloneWorker(withChip = true): CloneWorkerLike {
  const on: ((e: { data: unknown }) => void)[] = [];
  const handle = createCloneHandler({
    importLibrary: () => import("../../e2e/fixtures/clone-library.js"),
    gpu: () => (withChip ? { requestAdapter: async () => ({ features: new Set<string>() }) } : undefined),
    post: (message, transfer) => {
      const copy = structuredClone(message, { transfer: transfer ?? [] });
      queueMicrotask(() => on.forEach((cb) => cb({ data: copy })));
    },
  });
  return {
    postMessage: (message, transfer) => void handle(structuredClone(message, { transfer })),
    addEventListener: (type: string, cb: (e: any) => void) => {
      if (type === "message") on.push(cb);
    },
    terminate() {},
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "performance"] });
  installFakeMic();
  // fake-indexeddb clones Node's Blobs, not jsdom's.
  vi.stubGlobal("Blob", NodeBlob);
  setCloneWorkerFactoryForTests(cloneWorker);
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:test-" + Math.random(), revokeObjectURL: () => {} }));
  Object.assign(heard, { words: CONSENT.split(" "), rates: [], speech: 10, decoded: [] });
  localStorage.clear();
});

afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  const { deleteMyVoice } = await import("./myVoiceStore");
  await deleteMyVoice();
});

async function settle() {
  await act(async () => {
    await new Promise((ok) => setTimeout(ok, 50));
  });
}

const step = () => screen.getByRole("dialog").getAttribute("data-step");

async function recordFor(seconds: number) {
  fireEvent.click(screen.getByRole("button", { name: "● Record" }));
  await settle();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(seconds * 1000);
  });
  fireEvent.click(screen.getByRole("button", { name: "Stop" }));
  await settle();
}

async function waitForStep(name: string) {
  for (let i = 0; i < 100 && step() !== name; i++) await settle();
  expect(step()).toBe(name);
}

/** The intro step once the stored profile and the graphics check are both known. */
async function atIntro() {
  await waitForStep("intro");
  for (let i = 0; i < 100 && !screen.queryByText(/\(725 MB\)/); i++) await settle();
}

describe("My voice dialog", () => {
  it("makes a voice from a consenting recording, plays it, stores nothing until Keep", async () => {
    const onClose = vi.fn();
    render(<MyVoiceDialog onClose={onClose} />);
    await atIntro();
    screen.getByText("The voice engine downloads once (725 MB). It works best on a computer with a good graphics chip.");
    fireEvent.change(screen.getByLabelText("Your name (for the consent line)"), { target: { value: "Sam" } });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await recordFor(10);
    await waitForStep("listen");
    expect(heard.decoded.sort()).toEqual([16_000, 24_000]);
    expect(heard.rates).toEqual([16_000]);
    for (let i = 0; i < 50 && !document.querySelector("audio"); i++) await settle();
    expect(document.querySelector("audio")?.getAttribute("src")).toMatch(/^blob:/);
    expect(await loadMyVoice()).toBeNull();

    // Record again from here goes straight back to recording, the name kept.
    fireEvent.click(screen.getByRole("button", { name: "Record again" }));
    expect(step()).toBe("record");
    screen.getByText("I’m Sam, and I agree to Norvela making a copy of my voice for my own videos.");
    await recordFor(10);
    await waitForStep("listen");
    for (let i = 0; i < 50 && screen.queryByRole("button", { name: "Keep my voice" })?.hasAttribute("disabled"); i++) await settle();
    fireEvent.click(screen.getByRole("button", { name: "Keep my voice" }));
    for (let i = 0; i < 50 && !onClose.mock.calls.length; i++) await settle();
    expect(onClose).toHaveBeenCalledTimes(1);
    const kept = await loadMyVoice();
    expect(kept).toMatchObject({ name: "Sam", engine: "chatterbox-turbo", consentHeard: CONSENT.split(" ").slice(0, 20).join(" ") });
    // The sample is the trimmed recording at 24 kHz: 10 s of tone and 100 ms either side.
    expect(kept!.sample.size).toBe(44 + 2 * (10 * 24_000 + 2 * 2_400));
    expect(kept!.voice.audio_tokens.dims).toEqual([1, 3]);
  });

  it.each([
    [6, "That was too short. Read the consent line and the whole passage, then tap Stop.", 0],
    [8, "Norvela didn’t clearly hear the consent line. Read it out at the start, then the passage, and try again.", 1],
  ])("%s s of speech in a 12 s recording", async (speech, text, transcribed) => {
    heard.speech = speech;
    heard.words = "Start small with one short video you would like to watch yourself".split(" ");
    render(<MyVoiceDialog onClose={() => {}} />);
    await atIntro();
    fireEvent.change(screen.getByLabelText("Your name (for the consent line)"), { target: { value: "Sam" } });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await recordFor(10);
    for (let i = 0; i < 50 && !screen.queryByRole("alert"); i++) await settle();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(step()).toBe("record");
    expect(heard.rates).toHaveLength(transcribed);
    expect(await loadMyVoice()).toBeNull();
  });

  it("shows a kept voice; Delete asks first; Record again asks for the name; the engine download can be removed", async () => {
    const createdAt = Date.UTC(2026, 2, 14, 12);
    await saveMyVoice({
      name: "Sam",
      createdAt,
      consentHeard: CONSENT,
      sample: encodeWav(new Float32Array(24_000), 24_000),
      voice: { speaker_embeddings: { type: "float32", dims: [1, 192], data: new Float32Array(192).fill(0.5) } },
      engine: "chatterbox-turbo",
    });
    localStorage.setItem("norvela.myVoiceName", JSON.stringify("Sam"));
    vi.stubGlobal("caches", { open: async () => ({ keys: async () => [], delete: async () => true }) });
    const onClose = vi.fn();
    render(<MyVoiceDialog onClose={onClose} />);
    for (let i = 0; i < 20 && step() !== "have"; i++) await settle();
    const date = new Date(createdAt).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
    expect(screen.getByText(/^Your voice is set up/).textContent).toBe(`Your voice is set up for Sam, made ${date}. Pick My voice when you add a voice-over.`);

    // A failed Listen leaves its sentence up; removing the download afterwards replaces it.
    setCloneWorkerFactoryForTests(() => cloneWorker(false));
    fireEvent.click(screen.getByRole("button", { name: "▶ Listen" }));
    for (let i = 0; i < 20 && !screen.queryByRole("alert"); i++) await settle();
    expect(screen.getByRole("alert").textContent).not.toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Free up space (remove the voice engine download)" }));
    for (let i = 0; i < 20 && !screen.queryByRole("status"); i++) await settle();
    expect(screen.getByRole("status").textContent).toBe("The voice engine download was removed. It downloads again when you next use your voice.");
    expect(screen.queryByRole("alert")).toBeNull();

    const confirm = vi.fn(() => false);
    vi.stubGlobal("confirm", confirm);
    fireEvent.click(screen.getByRole("button", { name: "Delete my voice" }));
    await settle();
    expect(confirm).toHaveBeenCalledWith("Delete your voice from this device? Voice-overs you already made are kept.");
    expect(await loadMyVoice()).not.toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Record again" }));
    expect(step()).toBe("intro");
    expect((screen.getByLabelText("Your name (for the consent line)") as HTMLInputElement).value).toBe("Sam");
    cleanup();

    confirm.mockReturnValue(true);
    render(<MyVoiceDialog onClose={onClose} />);
    for (let i = 0; i < 20 && step() !== "have"; i++) await settle();
    fireEvent.click(screen.getByRole("button", { name: "Delete my voice" }));
    for (let i = 0; i < 20 && !onClose.mock.calls.length; i++) await settle();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(await loadMyVoice()).toBeNull();
  });
});
