// @vitest-environment jsdom
// Scene pages, figures, timings, project files and README of the motion scenes.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Fact, Scene, TimedWord } from "./model";
import { wordTimesByWeight } from "./model";
import {
  barPercent,
  fadeLength,
  fadeStart,
  parseFigure,
  formatFigureValue,
  sceneComposition,
  sceneDuration,
  sceneProjectFiles,
  scenesReadme,
  ANIMATION_CDN,
} from "./scenes";
import { animationLibraryText } from "./animationLibrary";

const brand = { name: "Norvela Lab", accent: "#22AA88" };

function fact(stat: string, claim = "of people read the news", sources: Fact["sources"] = []): Fact {
  return { id: "f1", stat, claim, kind: "stat", sources, selected: true, section: 0 };
}

function scene(over: Partial<Scene>): Scene {
  return { id: "s1", type: "title", name: "Opening", short: "", section: 0, transition: "push", start: 0, end: 6, ...over };
}

// The parser never runs scripts, so a page that is inert here has nothing live in its markup.
const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");

describe("page skeleton", () => {
  it.each([
    [1920, 1080, 6, "6"],
    [1080, 1920, 0.4, "1"],
    [1920, 1080, 12.3456, "12.35"],
  ])("%ix%i lasting %s s", (w, h, len, duration) => {
    const doc = parse(sceneComposition(scene({ end: len }), { width: w, height: h, brand, fontCss: "@font-face{}", inline: "var x=1;" }));
    const root = doc.getElementById("root")!;
    expect(root.getAttribute("data-composition-id")).toBe("main");
    expect(root.getAttribute("data-start")).toBe("0");
    expect(root.getAttribute("data-duration")).toBe(duration);
    expect(root.getAttribute("data-width")).toBe(String(w));
    expect(root.getAttribute("data-height")).toBe(String(h));
    expect(root.firstElementChild?.id).toBe("stage");
    expect(doc.documentElement.lang).toBe("en");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(`width=${w}, height=${h}`);
    expect(doc.title).toBe("Opening");
    expect(doc.getElementById("fonts")?.textContent).toBe("@font-face{}");
    expect(doc.querySelector("link[rel=stylesheet]")).toBeNull();
    const scripts = [...doc.querySelectorAll("script")];
    expect(scripts[0].textContent).toBe("var x=1;");
    expect(scripts[1].textContent).toContain('window.__timelines["main"]=tl');
    expect(scripts[1].textContent).not.toContain("scene-ready");
  });

  it("an exported page links the fonts and loads the library", () => {
    const doc = parse(sceneComposition(scene({}), { width: 1920, height: 1080, brand }));
    expect(doc.getElementById("fonts")).toBeNull();
    expect(doc.querySelector("link[rel=stylesheet]")?.getAttribute("href")).toContain("Bricolage+Grotesque");
    expect(doc.querySelector("script[src]")?.getAttribute("src")).toBe(ANIMATION_CDN);
  });

  it("a preview page answers the frame; the library text goes in whole", () => {
    const html = sceneComposition(scene({}), { width: 1920, height: 1080, brand, preview: animationLibraryText });
    const doc = parse(html);
    expect(animationLibraryText).toContain("GSAP 3.15.0");
    expect(doc.querySelectorAll("script")[0].textContent).toBe(animationLibraryText.replace(/<\/script/gi, "<\\/script"));
    expect(doc.querySelectorAll("script")[1].textContent).toContain("scene-ready");
  });
});

describe("hostile text stays inert", () => {
  const evil = '"><img src=x onerror="alert(1)"></script><script>window.pwned=1</script>';
  const pages = [
    sceneComposition(
      scene({ type: "fact", name: evil, fact: fact(evil, evil, [{ url: "https://evil.example/x", title: evil, date: evil }]) }),
      { width: 1920, height: 1080, brand: { name: evil, accent: "red;}body{display:none}" }, inline: "a</script><script>window.pwned=2</script>b</SCRIPT x>" },
    ),
    sceneComposition(
      scene({ type: "orbit", name: evil, extra: { id: "e", type: "orbit", section: 0, headline: evil, images: ["javascript:alert(1)", 'x.png" onerror="alert(1)', "data:text/html,<b>"] } }),
      { width: 1920, height: 1080, brand: { name: evil, accent: "#12345" }, images: ["javascript:alert(1)", 'x.png" onerror="alert(1)', "data:text/html,<b>"] },
    ),
    sceneComposition(scene({ type: "talk", name: evil }), {
      width: 1080,
      height: 1920,
      brand: { name: evil, accent: "url(javascript:alert(1))" },
      words: [{ text: evil, start: 0, end: 1 }],
    }),
    sceneComposition(scene({ type: "title", name: evil, extra: { id: "e", type: "title", section: 0, headline: evil, images: [] } }), {
      width: 1920,
      height: 1080,
      brand: { name: evil, accent: "#E8352B" + "}" },
    }),
  ];

  it.each(pages.map((p, i) => [i, p]))("page %i", (_i, html) => {
    const doc = parse(html as string);
    expect(doc.title).toBe(evil);
    for (const el of doc.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
    }
    for (const img of doc.querySelectorAll("img")) expect(img.getAttribute("src")).not.toMatch(/^(javascript|data:text)/i);
    const scripts = [...doc.querySelectorAll("script")];
    expect(scripts.some((s) => (s.textContent ?? "").includes("window.pwned=1"))).toBe(false);
    expect(scripts.length).toBe(2);
    const style = [...doc.querySelectorAll("style")].map((s) => s.textContent).join("\n");
    expect(style).toMatch(/--accent:#(E8352B|22AA88);/);
    expect(style).not.toContain("display:none}");
  });

  it("a picture address with a quote stays one attribute value", () => {
    const doc = parse(pages[1]);
    expect([...doc.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(['x.png" onerror="alert(1)']);
  });
});

describe("figures", () => {
  it.each([
    ["42%", { prefix: "", negative: false, value: 42, decimals: 0, suffix: "%" }, "42", 42],
    ["140%", { prefix: "", negative: false, value: 140, decimals: 0, suffix: "%" }, "140", 100],
    ["\u22123.5%", { prefix: "", negative: true, value: 3.5, decimals: 1, suffix: "%" }, "3.5", 0],
    ["$3,000,000 a year", { prefix: "$", negative: false, value: 3000000, decimals: 0, suffix: " a year" }, "3,000,000", 100],
    ["about 2.25 %", { prefix: "about ", negative: false, value: 2.25, decimals: 2, suffix: " %" }, "2.25", 2.25],
    ["-7x", { prefix: "", negative: true, value: 7, decimals: 0, suffix: "x" }, "7", 100],
  ])("%s", (stat, figure, shown, fill) => {
    const f = parseFigure(stat)!;
    expect(f).toEqual(figure);
    expect(formatFigureValue(f.value, f.decimals)).toBe(shown);
    expect(barPercent(f)).toBe(fill);
  });

  it("a stat without a digit is shown as written with a full bar and no count", () => {
    expect(parseFigure("Most")).toBeNull();
    const doc = parse(sceneComposition(scene({ type: "fact", fact: fact("Most") }), { width: 1920, height: 1080, brand }));
    expect(doc.getElementById("num")?.textContent).toBe("Most");
    expect(doc.getElementById("n")).toBeNull();
    expect(doc.getElementById("fill")?.getAttribute("style")).toBe("width:100%");
    expect(doc.querySelectorAll("script")[1].textContent).not.toContain("count");
  });

  it("a negative percentage shows the minus sign and the suffix in italics", () => {
    const doc = parse(sceneComposition(scene({ type: "fact", fact: fact("\u22123.5%") }), { width: 1920, height: 1080, brand }));
    expect(doc.getElementById("num")?.innerHTML).toBe('\u2212<span id="n">3.5</span><i>%</i>');
    expect(doc.getElementById("fill")?.getAttribute("style")).toBe("width:0%");
  });
});

describe("fact tape and source line", () => {
  it.each([
    [{ url: "https://www.bbc.co.uk/news/1", title: "A survey of readers", date: "2025-03" }, "FACT 07 · A SURVEY OF READERS", "SOURCE · BBC.CO.UK · 2025-03"],
    [{ url: "https://data.example.org/a", title: "", date: "" }, "FACT 07 · EXAMPLE.ORG", "SOURCE · EXAMPLE.ORG"],
    [{ url: "https://x.com", title: "x".repeat(60), date: "" }, "FACT 07 · " + "X".repeat(44), "SOURCE · X.COM"],
  ])("%o", (source, tape, src) => {
    const doc = parse(sceneComposition(scene({ type: "fact", fact: fact("42%", "x", [source]) }), { width: 1920, height: 1080, brand }, "07"));
    expect(doc.getElementById("tape")?.textContent).toBe(tape);
    expect(doc.getElementById("src")?.textContent).toBe(src);
  });

  it("claim words each get a span", () => {
    const doc = parse(sceneComposition(scene({ type: "fact", fact: fact("1", "  one two\nthree ") }), { width: 1920, height: 1080, brand }));
    expect([...doc.querySelectorAll("#claim .w")].map((s) => s.textContent)).toEqual(["one", "two", "three"]);
  });
});

describe("timings", () => {
  it.each([
    [0, 0.5, 1, 0.2, 0.8],
    [0, 1.5, 1.5, 0.25, 1.25],
    [3, 15, 12, 0.35, 11.65],
    [2, 4.4, 2.4, 0.35, 2.05],
  ])("scene %s..%s", (start, end, d, f, from) => {
    const D = sceneDuration({ start, end });
    expect(D).toBe(d);
    expect(fadeLength(D)).toBeCloseTo(f, 10);
    expect(fadeStart(D)).toBe(from);
    const html = sceneComposition(scene({ start, end }), { width: 1920, height: 1080, brand });
    expect(html).toContain(`tl.to("#stage",{opacity:0,duration:${fadeLength(D)},ease:"power1.in"},${from});`);
  });

  it("orbit arms are spread evenly and the ring turns once every 18 s", () => {
    const images = Array.from({ length: 6 }, (_, i) => `assets/picture-${i + 1}.png`);
    const html = sceneComposition(scene({ type: "orbit", end: 9, extra: { id: "e", type: "orbit", section: 0, headline: "", images } }), {
      width: 1920,
      height: 1080,
      brand,
      images,
    });
    const doc = parse(html);
    expect([...doc.querySelectorAll(".card")].map((c) => c.getAttribute("data-angle"))).toEqual(["0", "60", "120", "180", "240", "300"]);
    expect(doc.getElementById("head")?.textContent).toBe("Opening");
    expect(html).toContain("var turn=180;");
    const empty = parse(sceneComposition(scene({ type: "orbit" }), { width: 1920, height: 1080, brand }));
    expect(empty.getElementById("ring")?.children.length).toBe(0);
  });

  it("a wide talk page groups one long sentence at most 5 words and 30 characters, breaking after each sentence", () => {
    const text = "We measured every single word of this long sentence so that the captions stay short. Then we stop. And start again with something";
    const words: TimedWord[] = wordTimesByWeight(text, 0, 12);
    const doc = parse(sceneComposition(scene({ type: "talk", end: 12 }), { width: 1920, height: 1080, brand, words }));
    const groups = [...doc.querySelectorAll(".pg")].map((p) => [...p.querySelectorAll(".cw")].map((w) => w.textContent ?? ""));
    expect(groups.flat()).toEqual(text.split(" "));
    for (const g of groups) {
      expect(g.length).toBeLessThanOrEqual(5);
      expect(g.join(" ").length).toBeLessThanOrEqual(30);
    }
    expect(groups.some((g) => g[g.length - 1] === "short.")).toBe(true);
    expect(groups.some((g) => g[0] === "Then")).toBe(true);
    expect([...doc.querySelectorAll(".cw")].map((w) => w.id)).toEqual(words.map((_, i) => "cw" + i));
    const tall = parse(sceneComposition(scene({ type: "talk", end: 12 }), { width: 1080, height: 1920, brand, words }));
    for (const p of tall.querySelectorAll(".pg")) expect(p.querySelectorAll(".cw").length).toBeLessThanOrEqual(3);
  });
});

const here = dirname(fileURLToPath(import.meta.url));

describe("project files and README", () => {
  const fixture = (name: string) => readFileSync(join(here, "testdata", name), "utf8");

  it("writes the three project files byte for byte", () => {
    const files = sceneProjectFiles("01 Fact 42 percent!", Date.UTC(2026, 0, 2, 3, 4, 5, 6));
    expect(files.map((f) => f.path)).toEqual(["hyperframes.json", "meta.json", "package.json"]);
    for (const f of files) expect(f.text).toBe(fixture("scene-" + f.path));
    expect(JSON.parse(sceneProjectFiles("!!!", 0)[1].text).id).toBe("scene");
  });

  it("writes the README byte for byte", () => {
    expect(scenesReadme(["01 fact 42 percent  ·  goes at 0:00 for 6s", "02 title Why now  ·  goes at 0:12 for 4s"])).toBe(fixture("scenes-README.md"));
    expect(scenesReadme([])).toContain('cd "01 fact"\n');
  });
});
