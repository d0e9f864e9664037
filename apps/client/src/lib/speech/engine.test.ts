import { afterEach, describe, expect, test } from "vitest";
import {
  EngineError,
  setSpeechWorkerFactoryForTests,
  startSpeechWorker,
  transcribeSamples,
  type SpeechWorkerLike,
} from "./engine";
import type { SpeechWorkerMessage, VoicePackFile } from "./protocol";

type Reply = (msg: SpeechWorkerMessage, w: FakeWorker) => void;

class FakeWorker implements SpeechWorkerLike {
  posted: SpeechWorkerMessage[] = [];
  transfers: (Transferable[] | undefined)[] = [];
  terminated = false;
  private message = new Set<(e: MessageEvent<SpeechWorkerMessage>) => void>();
  private error = new Set<(e: ErrorEvent) => void>();
  constructor(private readonly reply: Reply) {}
  postMessage(msg: SpeechWorkerMessage, transfer?: Transferable[]) {
    this.posted.push(msg);
    this.transfers.push(transfer);
    queueMicrotask(() => this.reply(msg, this));
  }
  emit(msg: SpeechWorkerMessage) {
    for (const cb of [...this.message]) cb({ data: msg } as MessageEvent<SpeechWorkerMessage>);
  }
  fail(message: string) {
    for (const cb of [...this.error]) cb({ message, preventDefault() {} } as ErrorEvent);
  }
  addEventListener(type: "message" | "error", cb: any) {
    (type === "message" ? this.message : this.error).add(cb);
  }
  removeEventListener(type: "message" | "error", cb: any) {
    (type === "message" ? this.message : this.error).delete(cb);
  }
  terminate() {
    this.terminated = true;
  }
}

const pack = async (): Promise<VoicePackFile[]> => [{ name: "tokens.txt", data: new Uint8Array([1, 2, 3]) }];

function useWorkers(...replies: Reply[]) {
  const made: FakeWorker[] = [];
  setSpeechWorkerFactoryForTests(() => {
    const w = new FakeWorker(replies[Math.min(made.length, replies.length - 1)]);
    made.push(w);
    return w;
  }, pack);
  return made;
}

const ready: Reply = (m, w) => {
  if (m.type === "init") w.emit({ type: "ready" });
  if (m.type === "ping") w.emit({ type: "pong" });
};

afterEach(() => setSpeechWorkerFactoryForTests(() => new FakeWorker(ready), pack));

describe("startSpeechWorker", () => {
  test("one worker per page: init is posted once, with the pack transferred", async () => {
    const made = useWorkers(ready);
    const [a, b] = await Promise.all([startSpeechWorker(), startSpeechWorker()]);
    expect(a).toBe(b);
    expect(await startSpeechWorker()).toBe(a);
    expect(made).toHaveLength(1);
    const init = made[0].posted.filter((m) => m.type === "init");
    expect(init).toHaveLength(1);
    expect((init[0] as { engineBase: string }).engineBase).toMatch(/\/voice\/engine\/$/);
    expect(made[0].transfers[0]).toHaveLength(1);
  });

  test.each<[string, Reply, string]>([
    ["an error answer", (m, w) => m.type === "init" && w.emit({ type: "error", message: "speech engine aborted: x" }), "speech engine aborted: x"],
    ["an error answer without text", (m, w) => m.type === "init" && w.emit({ type: "error", message: "" }), "The speech engine failed to start."],
    ["a script that fails to load", (m, w) => m.type === "init" && w.fail(""), "The speech engine failed to load."],
  ])("%s rejects with EngineError, and the next call starts afresh", async (_name, reply, text) => {
    const made = useWorkers(reply, ready);
    const first = startSpeechWorker();
    await expect(first).rejects.toThrow(EngineError);
    await expect(first).rejects.toThrow(text);
    expect(made[0].terminated).toBe(true);
    const next = await startSpeechWorker();
    expect(next).toBe(made[1]);
  });

  test("a pack that cannot be loaded is the start's failure", async () => {
    setSpeechWorkerFactoryForTests(
      () => new FakeWorker(ready),
      async () => {
        throw new Error("The voice pack isn’t downloaded.");
      },
    );
    await expect(startSpeechWorker()).rejects.toThrow("The voice pack isn’t downloaded.");
  });
});

describe("transcribeSamples", () => {
  test("2 s at 16 kHz go as 35 frames of 100 ms (with 1.5 s of silence) and return after pong", async () => {
    let framesBeforePing = -1;
    let frames = 0;
    const made = useWorkers((m, w) => {
      if (m.type === "init") w.emit({ type: "ready" });
      if (m.type === "audio" && ++frames === 10)
        w.emit({ type: "words", words: ["hello", "there"], times: [0.1, 0.4] });
      if (m.type === "ping") {
        framesBeforePing = w.posted.filter((p) => p.type === "audio").length;
        setTimeout(() => {
          w.emit({ type: "words", words: ["friend"], times: [1] });
          w.emit({ type: "pong" });
        }, 20);
      }
    });
    const samples = new Float32Array(32000).fill(0.25);
    const words = await transcribeSamples(samples, 16000);
    expect(words).toEqual(["hello", "there", "friend"]);
    const w = made[0];
    const audio = w.posted.filter((p): p is Extract<SpeechWorkerMessage, { type: "audio" }> => p.type === "audio");
    expect(audio).toHaveLength(35);
    expect(framesBeforePing).toBe(35);
    expect(audio.every((a) => a.samples.length === 1600 && a.sampleRate === 16000)).toBe(true);
    expect(audio[19].samples[0]).toBe(0.25);
    expect(audio[20].samples[0]).toBe(0);
    // The caller's samples are copied, not moved.
    expect(samples[0]).toBe(0.25);
    const kinds = w.posted.map((p) => p.type);
    expect(kinds[1]).toBe("reset");
    expect(kinds.slice(-2)).toEqual(["ping", "reset"]);
  });

  test("an uneven length leaves a shorter last frame", async () => {
    const made = useWorkers(ready);
    await transcribeSamples(new Float32Array(1000), 8000);
    const sizes = made[0].posted.flatMap((p) => (p.type === "audio" ? [p.samples.length] : []));
    expect(sizes.reduce((a, b) => a + b, 0)).toBe(1000 + 12000);
    expect(sizes.slice(0, -1).every((n) => n === 800)).toBe(true);
    expect(sizes[sizes.length - 1]).toBe(200);
  });
});
