// The voice road in WebKitGTK, the desktop host's web engine, under Xvfb: the
// pack installs from the page's origin, the real engine starts in its worker
// and hears sound, and the capture worklet loads on the 16 kHz context.
import { afterAll, beforeAll, expect, test } from "vitest";
import { rmSync } from "node:fs";
import { serveDir, webkitProbe, type Served } from "./harness";
import { buildSpeechPage, packRoute, tinyModelPack, type GeneratedPack } from "./fixtures/speechPage";

let outDir: string;
let served: Served;
let pack: GeneratedPack;

beforeAll(async () => {
  outDir = await buildSpeechPage();
  pack = tinyModelPack();
  served = await serveDir(outDir, [packRoute(() => pack).route]);
}, 120_000);

afterAll(async () => {
  await served?.close();
  pack?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const PROBE = `
await new Promise((ok) => { const wait = () => (window.speechTest ? ok() : setTimeout(wait, 50)); wait(); });
const t = window.speechTest;
const out = {};
try { await t.pack.downloadVoicePack(); out.pack = t.pack.getVoicePackStatus(); } catch (e) { out.pack = "error: " + e.message; }
try { await t.engine.startSpeechWorker(); out.ready = true; } catch (e) { out.ready = "error: " + e.message; }
try {
  const rate = 16000;
  const s = new Float32Array(rate * 3);
  for (let i = 0; i < s.length; i++) { const x = i / rate; s[i] = x > 0.5 && x < 1.2 ? 0.5 * Math.sin(i * 0.3) : 0; }
  out.words = await t.engine.transcribeSamples(s, rate);
} catch (e) { out.words = "error: " + e.message; }
try {
  const ac = t.engine.sharedAudioContext();
  out.rate = ac.sampleRate;
  await ac.audioWorklet.addModule("/voice/capture-worklet.js");
  out.worklet = new AudioWorkletNode(ac, "norvela-capture") instanceof AudioWorkletNode;
} catch (e) { out.worklet = "error: " + e; }
return JSON.stringify(out);
`;

test("in WebKitGTK the pack installs, the engine answers ready and hears sound, and the worklet loads", async () => {
  const result = await webkitProbe(served.origin + "/", PROBE);
  expect(result).toEqual({
    pack: { status: "installed", totalBytes: pack.manifest.totalBytes },
    ready: true,
    words: expect.arrayContaining(["hello"]),
    rate: 16000,
    worklet: true,
  });
}, 120_000);
