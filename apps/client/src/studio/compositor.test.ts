// Frame sizes, bubble rectangles, caption wrapping and drawing order on a recording
// 2D context, picture choice per layout, and the media bank's one element per file.
// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Project, Take } from "../record/studioDb";
import { bubbleRect, chooseFrameSources, drawFrame, frameSize, visualOf, type FrameToDraw, type Visual } from "./compositor";
import { MediaBank } from "./mediaBank";

describe("frameSize", () => {
  test.each([
    ["16:9", 720, 1280, 720],
    ["16:9", 1080, 1920, 1080],
    ["16:9", 1440, 2560, 1440],
    ["9:16", 720, 720, 1280],
    ["9:16", 1080, 1080, 1920],
    ["9:16", 1440, 1440, 2560],
    ["1:1", 1440, 1440, 1440],
    ["1:1", 720, 720, 720],
    ["16:9", 721, 1282, 721],
  ] as const)("%s at %i → %i × %i", (aspect, q, w, h) => {
    expect(frameSize(aspect, q)).toEqual({ w, h });
  });
});

describe("bubbleRect", () => {
  test.each([
    [1920, 1080, "bl", "m", "circle", { x: 43, y: 756, w: 281, h: 281, m: 43 }],
    [1920, 1080, "bl", "m", "rounded", { x: 43, y: 756, w: 377, h: 281, m: 43 }],
    [1920, 1080, "tr", "s", "circle", { x: 1920 - 194 - 43, y: 43, w: 194, h: 194, m: 43 }],
    [1920, 1080, "br", "l", "circle", { x: 1920 - 389 - 43, y: 1080 - 389 - 43, w: 389, h: 389, m: 43 }],
    [720, 1280, "tl", "m", "rounded", { x: 29, y: 29, w: 251, h: 187, m: 29 }],
  ] as const)("%i × %i %s %s %s", (W, H, corner, size, shape, want) => {
    expect(bubbleRect(W, H, { corner, size, shape })).toEqual(want);
  });
});

// A 2D context that records calls; text is 0.5 × font size wide per character.
type Call = [string, ...unknown[]];
function recordingContext() {
  const calls: Call[] = [];
  const state: Record<string, unknown> = { font: "10px sans-serif" };
  const fontSize = () => Number(/(\d+(?:\.\d+)?)px/.exec(String(state.font))![1]);
  const ctx = new Proxy(state, {
    get(target, key: string) {
      if (key === "measureText") return (t: string) => ({ width: t.length * fontSize() * 0.5 });
      if (key in target) return target[key];
      return (...args: unknown[]) => void calls.push([key, ...args]);
    },
    set(target, key: string, value) {
      target[key] = value;
      calls.push([`set ${key}`, value]);
      return true;
    },
  });
  return { ctx: ctx as unknown as CanvasRenderingContext2D, calls, charWidth: () => fontSize() * 0.5 };
}

const pic = (w: number, h: number, name = "pic"): Visual => ({ source: { name } as unknown as CanvasImageSource, w, h });
const frame = (over: Partial<FrameToDraw>): FrameToDraw => ({
  main: null,
  mainFit: "cover",
  bubble: null,
  overlays: [],
  caption: null,
  captionStyle: "bar",
  ...over,
});
const texts = (calls: Call[], kind = "fillText") => calls.filter((c) => c[0] === kind).map((c) => c.slice(1));
const CAPTION = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen";

describe("drawFrame", () => {
  test("a frame with nothing is a black background, and pictures of size 0 are never drawn", () => {
    const { ctx, calls } = recordingContext();
    drawFrame(ctx, 1280, 720, frame({ main: pic(0, 0), overlays: [{ visual: pic(0, 10), layout: "full" }] }));
    expect(calls.filter((c) => c[0] === "drawImage")).toEqual([]);
    expect(calls.slice(0, 2)).toEqual([["set fillStyle", "#000"], ["fillRect", 0, 0, 1280, 720]]);
  });

  test("contain centres the whole picture; cover fills with its centred part", () => {
    const a = recordingContext();
    drawFrame(a.ctx, 1920, 1080, frame({ main: pic(1000, 1000), mainFit: "contain" }));
    expect(texts(a.calls, "drawImage")[0].slice(1)).toEqual([420, 0, 1080, 1080]);
    const b = recordingContext();
    drawFrame(b.ctx, 1920, 1080, frame({ main: pic(1000, 1000), mainFit: "cover" }));
    expect(texts(b.calls, "drawImage")[0].slice(1)).toEqual([0, 218.75, 1000, 562.5, 0, 0, 1920, 1080]);
  });

  test("the bubble is shadowed, clipped, drawn by cover into its rectangle and bordered, after the main picture", () => {
    const { ctx, calls } = recordingContext();
    drawFrame(ctx, 1920, 1080, frame({ main: pic(1920, 1080, "screen"), bubble: { visual: pic(640, 480, "cam"), corner: "bl", size: "m", shape: "circle" } }));
    const draws = texts(calls, "drawImage");
    expect(draws.map((d) => (d[0] as { name: string }).name)).toEqual(["screen", "cam"]);
    expect(draws[1].slice(5)).toEqual([43, 756, 281, 281]);
    expect(calls).toContainEqual(["arc", 43 + 140.5, 756 + 140.5, 140.5, 0, Math.PI * 2]);
    expect(calls).toContainEqual(["set shadowColor", "rgba(0,0,0,0.45)"]);
    expect(calls).toContainEqual(["set lineWidth", 5.4]);
    const order = calls.map((c) => c[0]).filter((k) => ["clip", "stroke", "set shadowColor", "drawImage"].includes(k));
    expect(order).toEqual(["drawImage", "set shadowColor", "clip", "drawImage", "stroke"]);
  });

  test("the bubble's shadow is drawn once on a layer of its own and laid under each frame's bubble at whole pixels", () => {
    const layers: ReturnType<typeof recordingContext>[] = [];
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => {
      const layer = recordingContext();
      layers.push(layer);
      return layer.ctx as unknown as CanvasRenderingContext2D;
    });
    try {
      // A size no other test draws, so the layer is made here.
      const f = frame({
        main: pic(1280, 720, "screen"),
        bubble: { visual: pic(640, 480, "cam"), corner: "tr", size: "s", shape: "rounded" },
      });
      const frames = [recordingContext(), recordingContext()];
      for (const { ctx } of frames) drawFrame(ctx, 1280, 720, f);
      expect(layers).toHaveLength(1);
      // s = 720: blur 21.6, drop 5.76, so 2 × 21.6 + 5.76 rounds up to 49, and 2 more.
      const pad = 51;
      const r = bubbleRect(1280, 720, { corner: "tr", size: "s", shape: "rounded" });
      const { calls } = layers[0];
      expect(calls).toContainEqual(["set shadowColor", "rgba(0,0,0,0.45)"]);
      expect(calls).toContainEqual(["set shadowBlur", 720 * 0.03]);
      expect(calls).toContainEqual(["set shadowOffsetY", 720 * 0.008]);
      expect(calls.find((c) => c[0] === "moveTo")).toEqual(["moveTo", pad + 22, pad]);
      expect(calls.at(-1)).toEqual(["fill"]);
      for (const { calls: drawn } of frames) {
        const draws = texts(drawn, "drawImage");
        expect(draws.map((d) => (d[0] as { name?: string }).name)).toEqual(["screen", undefined, "cam"]);
        expect(draws[1].slice(1)).toEqual([r.x - pad, r.y - pad]);
        expect(drawn.some((c) => c[0] === "set shadowColor")).toBe(false);
        const order = drawn.map((c) => c[0]).filter((k) => ["clip", "stroke", "drawImage"].includes(k));
        expect(order).toEqual(["drawImage", "drawImage", "clip", "drawImage", "stroke"]);
      }
    } finally {
      getContext.mockRestore();
    }
  });

  test("a pip overlay sits at the top right, 0.36 of a landscape width and 0.5 of a portrait one", () => {
    for (const [W, H, w, u] of [
      [1920, 1080, 691, 43],
      [1080, 1920, 540, 43],
    ]) {
      const { ctx, calls } = recordingContext();
      drawFrame(ctx, W, H, frame({ overlays: [{ visual: pic(1600, 900), layout: "pip" }] }));
      const h = Math.round((w * 900) / 1600);
      expect(texts(calls, "drawImage")[0].slice(5)).toEqual([W - w - u, u, w, h]);
    }
  });

  // Caption lines never run past the limit, and each line would have run past with the next word.
  function checkWrap(lines: string[], limit: number, charWidth: number) {
    expect(lines.join(" ")).toBe(lines.join(" ").trim());
    lines.forEach((l, k) => {
      expect(l.length * charWidth).toBeLessThanOrEqual(limit);
      const next = lines[k + 1];
      if (next) expect((l.length + 1 + next.split(" ")[0].length) * charWidth).toBeGreaterThan(limit);
    });
  }

  test.each([
    ["br", (W: number) => Math.max(W * 0.4, W - 2 * (281 + 2 * 43))],
    ["bl", (W: number) => Math.max(W * 0.4, W - 2 * (281 + 2 * 43))],
    ["tr", (W: number) => W * 0.84],
    [null, (W: number) => W * 0.84],
  ] as const)("a bar caption with the bubble at %s wraps at the right width", (corner, limitOf) => {
    const { ctx, calls, charWidth } = recordingContext();
    const bubble = corner ? { visual: pic(640, 480), corner, size: "m" as const, shape: "circle" as const } : null;
    drawFrame(ctx, 1920, 1080, frame({ bubble, caption: CAPTION }));
    const lines = texts(calls).map((t) => t[0] as string);
    expect(lines.join(" ")).toBe(CAPTION);
    expect(lines.length).toBeGreaterThan(1);
    checkWrap(lines, limitOf(1920), charWidth());
    // Font, and line centres counted up from H − s × 0.1 for a landscape frame.
    expect(calls).toContainEqual(["set font", `600 54px "Atkinson Hyperlegible", Arial, sans-serif`]);
    const ys = texts(calls).map((t) => t[2] as number);
    expect(ys[ys.length - 1]).toBeCloseTo(1080 - 108, 6);
    expect(ys[1] - ys[0]).toBeCloseTo(54 * 1.25, 6);
    // The box behind the lines is drawn before them.
    expect(calls.findIndex((c) => c[0] === "set fillStyle" && c[1] === "rgba(0,0,0,0.62)")).toBeLessThan(calls.findIndex((c) => c[0] === "fillText"));
  });

  test("a bold caption is upper-cased, stroked then filled, and sits higher on a portrait frame", () => {
    const { ctx, calls } = recordingContext();
    drawFrame(ctx, 1080, 1920, frame({ caption: "Hello there", captionStyle: "bold" }));
    expect(calls).toContainEqual(["set font", `800 81px "Atkinson Hyperlegible", Arial, sans-serif`]);
    const strokes = texts(calls, "strokeText");
    const fills = texts(calls);
    expect(strokes.map((s) => s[0])).toEqual(["HELLO THERE"]);
    expect(fills.map((s) => s[0])).toEqual(["HELLO THERE"]);
    expect(fills[0].slice(1)).toEqual([540, 1920 - 1080 * 0.22]);
    expect(calls.findIndex((c) => c[0] === "strokeText")).toBeLessThan(calls.findIndex((c) => c[0] === "fillText"));
    expect(calls).toContainEqual(["set lineWidth", 81 * 0.18]);
  });
});

describe("chooseFrameSources", () => {
  const project = (over: Partial<Project> = {}) => ({ bubble: { show: true, corner: "br", size: "s", shape: "rounded" }, screen: { fit: "fit", sound: true }, ...over }) as Project;
  const screenTake = { screen: { mime: "video/webm", width: 1, height: 1, size: 1, sound: true } } as Take;
  const camTake = {} as Take;
  const cam = pic(640, 480, "cam");
  const scr = pic(1920, 1080, "scr");
  const ang = pic(1280, 720, "angle");
  const zero = pic(0, 0, "none");
  const name = (v: Visual | null) => (v ? (v.source as unknown as { name: string }).name : null);
  test.each([
    // take, layout, camera, screen, angle, main, fit, bubble
    [screenTake, "bubble", cam, scr, null, "scr", "contain", "cam"],
    [screenTake, "bubble", zero, scr, null, "scr", "contain", null],
    [screenTake, "screen", cam, scr, null, "scr", "contain", null],
    [screenTake, "camera", cam, scr, null, "cam", "cover", null],
    [screenTake, "camera", null, scr, null, "scr", "contain", null],
    [screenTake, "angle:a", cam, scr, ang, "angle", "cover", null],
    [screenTake, "angle:a", cam, scr, zero, "scr", "contain", "cam"], // default layout of a screen take: bubble
    [camTake, "angle:a", cam, null, null, "cam", "cover", null],
    [camTake, "camera", cam, scr, null, "cam", "cover", null], // no screen recording in the take: its picture is ignored
    [null, "angle:a", cam, null, null, "cam", "cover", null],
    [camTake, "camera", null, null, null, null, "cover", null],
  ] as const)("%#: %s", (take, layout, c, s, a, main, fit, bubble) => {
    const out = chooseFrameSources(take, project(), layout, c, s, a);
    expect([name(out.main), out.mainFit, out.bubble && name(out.bubble.visual)]).toEqual([main, fit, bubble]);
    if (out.bubble) expect(out.bubble).toMatchObject({ corner: "br", size: "s", shape: "rounded" });
  });
  test("screen fit fill draws the screen by cover", () => {
    expect(chooseFrameSources(screenTake, project({ screen: { fit: "fill", sound: true } }), "screen", cam, scr, null).mainFit).toBe("cover");
  });
});

describe("visualOf", () => {
  test("a video needs current data, an image a natural width", () => {
    const v = document.createElement("video");
    Object.defineProperties(v, { readyState: { value: 1, configurable: true }, videoWidth: { value: 640 }, videoHeight: { value: 360 } });
    expect(visualOf(v)).toBeNull();
    Object.defineProperty(v, "readyState", { value: 2 });
    expect(visualOf(v)).toEqual({ source: v, w: 640, h: 360 });
    const img = document.createElement("img");
    Object.defineProperties(img, { complete: { value: true }, naturalWidth: { value: 0, configurable: true }, naturalHeight: { value: 5 } });
    expect(visualOf(img)).toBeNull();
    Object.defineProperty(img, "naturalWidth", { value: 10 });
    expect(visualOf(img)).toEqual({ source: img, w: 10, h: 5 });
    expect(visualOf(document.createElement("canvas"))).toBeNull();
    expect(visualOf(null)).toBeNull();
  });
});

describe("MediaBank", () => {
  let urls: string[];
  beforeEach(() => {
    urls = [];
    URL.createObjectURL = vi.fn(() => {
      urls.push(`blob:${urls.length}`);
      return urls[urls.length - 1];
    });
    URL.revokeObjectURL = vi.fn();
    HTMLMediaElement.prototype.pause = vi.fn();
  });
  afterEach(() => vi.restoreAllMocks());

  test("the same id loaded twice while the first load runs yields one element; a missing file stays missing", async () => {
    let release!: () => void;
    const gate = new Promise<void>((ok) => (release = ok));
    const reads: string[] = [];
    const bank = new MediaBank(async (id) => {
      reads.push(id);
      await gate;
      return id === "gone" ? undefined : { id, name: id, type: "video/webm", blob: new Blob(["x"]) };
    });
    const a = bank.load("cam", "video", true);
    const b = bank.load("cam", "video");
    const g1 = bank.load("gone", "audio");
    release();
    const [x, y] = await Promise.all([a, b]);
    expect(x).toBe(y);
    expect(x!.el).toBeInstanceOf(HTMLVideoElement);
    expect((x!.el as HTMLVideoElement).muted).toBe(true);
    expect((x!.el as HTMLVideoElement).preload).toBe("auto");
    expect(bank.get("cam")).toBe(x);
    expect(await g1).toBeNull();
    expect(await bank.load("gone", "audio")).toBeNull();
    expect(await bank.load("cam", "video")).toBe(x);
    expect(reads).toEqual(["cam", "gone"]);
  });

  test("dispose pauses media, revokes every URL and forgets everything, also a load still reading", async () => {
    const files = async (id: string) => ({ id, name: id, type: "x", blob: new Blob(["x"]) });
    const bank = new MediaBank(files);
    await bank.load("v", "video");
    await bank.load("i", "image");
    await bank.load("a", "audio");
    const late = bank.load("late", "audio");
    bank.dispose();
    expect(await late).toBeNull();
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(3);
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalledTimes(2);
    expect(bank.get("v")).toBeNull();
    expect(bank.items.size + bank.loads.size).toBe(0);
  });
});
