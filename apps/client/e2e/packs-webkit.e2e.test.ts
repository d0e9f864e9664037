// The scene drawer in WebKitGTK, the desktop host's web engine, under Xvfb: a fact page is drawn
// through its SVG image onto a canvas, and the canvas stays readable, so frames can be encoded.
import { afterAll, beforeAll, expect, test } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveDir, webkitProbe, type Served } from "./harness";
import { buildPacksPage } from "./fixtures/packsPage";

let pageDir: string;
let served: Served;

beforeAll(async () => {
  pageDir = mkdtempSync(join(tmpdir(), "norvela-packs-webkit-"));
  served = await serveDir(pageDir);
  await buildPacksPage(served.origin + "/hub", pageDir);
}, 180_000);

afterAll(async () => {
  await served?.close();
  if (pageDir) rmSync(pageDir, { recursive: true, force: true });
});

const PROBE = `
await new Promise((ok) => { const wait = () => (window.packsTest ? ok() : setTimeout(wait, 50)); wait(); });
const t = window.packsTest;
const out = {};
try {
  const media = await t.media();
  const scenes = await t.scenes();
  const library = (await t.library()).animationLibraryText;
  out.canMakeVideo = media.canMakeVideo();
  const fontCss = await media.sceneFontCss();
  const scene = { id: "f", type: "fact", name: "Fact", short: "", section: 0, transition: "cut", start: 0, end: 4,
    fact: { id: "f", stat: "42%", claim: "of the coast floods", kind: "stat", selected: true, section: 0,
      sources: [{ url: "https://www.noaa.gov/x", title: "Tide report", date: "2024" }] } };
  const page = scenes.sceneComposition(scene, { width: 640, height: 360, brand: { name: "", accent: "#22AA88" }, fontCss, inline: library });
  const drawer = new media.SceneFrameRenderer(640, 360);
  const canvas = document.createElement("canvas");
  canvas.width = 640; canvas.height = 360;
  await drawer.load(page);
  await drawer.draw(canvas, 3);
  const g = canvas.getContext("2d");
  let data;
  try { data = g.getImageData(0, 0, 640, 360).data; out.readable = true; } catch (e) { out.readable = e.name; }
  if (data) {
    let accent = 0, dark = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, gg, b] = [data[i], data[i + 1], data[i + 2]];
      if (Math.abs(r - 0x22) < 30 && Math.abs(gg - 0xaa) < 30 && Math.abs(b - 0x88) < 30) accent++;
      if (r < 24 && gg < 24 && b < 24) dark++;
    }
    out.accentShare = accent / (640 * 360);
    out.darkShare = dark / (640 * 360);
  }
  drawer.close();
  out.framesLeft = document.querySelectorAll("iframe").length;
} catch (e) { out.error = String(e && e.message || e); }
return JSON.stringify(out);
`;

test("in WebKitGTK a scene page is drawn onto a readable canvas with its colours", async () => {
  const result = await webkitProbe(served.origin + "/", PROBE);
  expect(result.error).toBeUndefined();
  expect(result.readable).toBe(true);
  expect(result.canMakeVideo).toBe(true);
  expect(result.darkShare as number).toBeGreaterThan(0.5);
  expect(result.accentShare as number).toBeGreaterThan(0.003);
  expect(result.framesLeft).toBe(0);
}, 240_000);
