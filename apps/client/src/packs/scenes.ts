// Animated scene pages of a pack, the outside renderer's project files and the scenes README.
import { captionLines, DEFAULT_BRAND, siteOf, type BrandKit, type Scene, type TimedWord } from "./model";

export const RENDERER_VERSION = "0.9.64";
export const ANIMATION_VERSION = "3.15.0";
/** Where an exported page loads the animation library from. */
export const ANIMATION_CDN = `https://cdn.jsdelivr.net/npm/gsap@${ANIMATION_VERSION}/dist/gsap.min.js`;
export const FONT_ORIGIN = "https://fonts.googleapis.com";
export const FONT_STATIC_ORIGIN = "https://fonts.gstatic.com";
export const FONT_STYLESHEET =
  `${FONT_ORIGIN}/css2?family=Atkinson+Hyperlegible:wght@400;700` +
  "&family=Bricolage+Grotesque:opsz,wght@12..96,400..800" +
  "&family=JetBrains+Mono:wght@500;600&display=swap";
// The project schema and block registry the renderer's own published package writes into a new project.
export const RENDERER_SCHEMA = "https://hyperframes.heygen.com/schema/hyperframes.json";
export const RENDERER_REGISTRY = "https://raw.githubusercontent.com/heygen-com/hyperframes/main/registry";

export type SceneMessage =
  | { type: "seek"; t: number }
  | { type: "play" }
  | { type: "scene-ready" }
  | { type: "scene-time"; t: number }
  | { type: "scene-done" };

export interface SceneOptions {
  width: number;
  height: number;
  brand: BrandKit;
  images?: readonly string[];
  words?: readonly TimedWord[];
  fontCss?: string;
  preview?: string;
  inline?: string;
}

// ---------- small rules ----------

export function escapeHtml(text: unknown): string {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

const ACCENT = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

/** The brand accent when it is a plain hex colour; anything else could break out of the style rules. */
export function safeAccent(accent: unknown): string {
  return typeof accent === "string" && ACCENT.test(accent.trim()) ? accent.trim() : DEFAULT_BRAND.accent;
}

// Pictures may come from an export (relative paths), the store (data/blob addresses) or the web.
const PICTURE_SCHEME = /^([a-z][a-z0-9+.-]*):/i;
export function safePicture(address: string): boolean {
  if (typeof address !== "string" || address.trim() === "") return false;
  const m = PICTURE_SCHEME.exec(address.trim());
  if (!m) return true;
  const scheme = m[1].toLowerCase();
  if (scheme === "data") return /^data:image\//i.test(address.trim());
  return scheme === "blob" || scheme === "https" || scheme === "http";
}

/** JSON that can sit inside a script element. */
function scriptJson(value: unknown): string {
  return JSON.stringify(value).replace(/</g, "\\u003c").replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");
}

export function neutraliseScriptText(text: string): string {
  return text.replace(/<\/script/gi, (m) => "<\\/" + m.slice(2));
}

const round2 = (n: number) => Math.round(n * 100) / 100;

export function sceneDuration(scene: Pick<Scene, "start" | "end">): number {
  return Math.max(1, round2(scene.end - scene.start));
}

export function fadeLength(duration: number): number {
  return Math.max(0.2, Math.min(0.35, duration / 6));
}

export function fadeStart(duration: number): number {
  return round2(duration - fadeLength(duration));
}

export function wordSpans(text: string): string {
  return text
    .split(/\s+/u)
    .filter((w) => w !== "")
    .map((w) => `<span class="w">${escapeHtml(w)}</span>`)
    .join(" ");
}

function cut(text: string, max: number): string {
  return [...text].slice(0, max).join("");
}

// ---------- figures ----------

export interface Figure {
  prefix: string;
  negative: boolean;
  value: number;
  decimals: number;
  suffix: string;
}

const FIGURE = /^([^0-9\-\u2212]*)([-\u2212]?)(\d[\d,]*(?:\.\d+)?)([\s\S]*)$/u;

export function parseFigure(stat: string): Figure | null {
  const m = FIGURE.exec(String(stat ?? "").trim());
  if (!m) return null;
  const digits = m[3].replace(/,/g, "");
  const dot = digits.indexOf(".");
  return {
    prefix: m[1],
    negative: m[2] !== "",
    value: Number(digits),
    decimals: dot < 0 ? 0 : digits.length - dot - 1,
    suffix: m[4],
  };
}

export function formatFigureValue(value: number, decimals: number): string {
  return value.toLocaleString("en-US", { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

/** The bar's fill in percent: a percentage figure fills by its value, anything else fills the bar. */
export function barPercent(figure: Figure | null): number {
  if (!figure || !/^\s*%/u.test(figure.suffix)) return 100;
  const v = figure.negative ? -figure.value : figure.value;
  return Math.max(0, Math.min(100, v));
}

// ---------- page parts ----------

interface Built {
  css: string;
  markup: string;
  script: string;
}

function baseCss(w: number, h: number, accent: string, px: (n: number) => number): string {
  return [
    `:root{--bg:#0B0B0C;--ink:#F2F0EA;--accent:${accent};--display:"Bricolage Grotesque",sans-serif;--mono:"JetBrains Mono",monospace}`,
    "*{box-sizing:border-box}",
    `html,body{margin:0;width:${w}px;height:${h}px;overflow:hidden;background:var(--bg)}`,
    `#root{position:relative;width:${w}px;height:${h}px;overflow:hidden;background:var(--bg);color:var(--ink);font-family:"Atkinson Hyperlegible",sans-serif}`,
    "#stage{position:absolute;inset:0}",
    `.tape{align-self:flex-start;background:#E9E6DC;color:#161616;font:600 ${px(26)}px var(--mono);letter-spacing:.12em;padding:${px(11)}px ${px(26)}px;transform:rotate(-1.5deg)}`,
    ".w{display:inline-block}",
  ].join("\n");
}

function transitionIn(transition: string): string {
  switch (transition) {
    case "push":
      return 'tl.fromTo("#stage",{scale:1.14,opacity:0},{scale:1,opacity:1,duration:0.5,ease:"power3.out"},0);';
    case "slide":
      return 'tl.fromTo("#stage",{yPercent:100},{yPercent:0,duration:0.55,ease:"power4.out"},0);';
    case "fade":
      return 'tl.fromTo("#stage",{opacity:0},{opacity:1,duration:0.45,ease:"power1.out"},0);';
    default:
      return "";
  }
}

function factScene(scene: Scene, num: string, px: (n: number) => number): Built {
  const fact = scene.fact;
  const stat = fact?.stat ?? "";
  const claim = fact?.claim ?? "";
  const s = fact?.sources?.[0];
  const site = s ? siteOf(s.url) : "";
  const label = cut(((s?.title || "").trim() || site).toUpperCase(), 44);
  const tape = `FACT ${num}` + (label ? ` · ${label}` : "");
  const figure = parseFigure(stat);
  const fill = barPercent(figure);
  let numMarkup: string;
  if (figure) {
    numMarkup =
      escapeHtml(figure.prefix) +
      (figure.negative ? "\u2212" : "") +
      `<span id="n">${escapeHtml(formatFigureValue(figure.value, figure.decimals))}</span>` +
      `<i>${escapeHtml(figure.suffix)}</i>`;
  } else {
    numMarkup = escapeHtml(stat.trim());
  }
  let src = "SOURCE · " + site.toUpperCase();
  if (s?.date) src += " · " + String(s.date).toUpperCase();
  const markup =
    `<div class="tape" id="tape">${escapeHtml(tape)}</div>` +
    `<div id="num">${numMarkup}</div>` +
    `<p id="claim">${wordSpans(claim)}</p>` +
    `<div id="bar"><div id="fill" style="width:${fill}%"></div></div>` +
    `<div id="src">${escapeHtml(src)}</div>`;
  const css = [
    `#stage{display:flex;flex-direction:column;justify-content:center;align-items:center;padding:0 ${px(150)}px;gap:${px(26)}px}`,
    `#num{font-family:var(--display);font-weight:700;font-size:${px(300)}px;line-height:.85;letter-spacing:-.05em;white-space:nowrap}`,
    "#num i{font-style:normal;color:var(--accent)}",
    `#claim{margin:0;font-family:var(--display);font-weight:600;font-size:${px(66)}px;line-height:1.1;letter-spacing:-.02em;max-width:${px(1300)}px}`,
    `#bar{height:${px(14)}px;width:60%;background:#2A2A2D;border-radius:${px(7)}px;overflow:hidden}`,
    "#fill{height:100%;background:var(--accent);transform-origin:left center}",
    `#src{font-family:var(--mono);font-weight:600;font-size:${px(22)}px;letter-spacing:.12em;color:#8F8F8A}`,
  ].join("\n");
  let script =
    `tl.from("#tape",{x:${-px(80)},opacity:0,duration:0.45,ease:"power3.out"},0.15);` +
    `tl.from("#num",{y:${px(60)},opacity:0,duration:0.5,ease:"power3.out"},0.3);`;
  if (figure) {
    script +=
      `var fig=${scriptJson({ value: figure.value, decimals: figure.decimals })};` +
      'var nEl=document.getElementById("n");var count={v:0};' +
      "var show=function(){nEl.textContent=count.v.toLocaleString(\"en-US\",{minimumFractionDigits:fig.decimals,maximumFractionDigits:fig.decimals});};show();" +
      'tl.to(count,{v:fig.value,duration:1.1,ease:"power2.out",onUpdate:show},0.3);';
  }
  script +=
    'tl.from("#claim .w",{y:' +
    px(26) +
    ',opacity:0,stagger:0.05,duration:0.35,ease:"power2.out"},0.75);' +
    'tl.fromTo("#fill",{scaleX:0},{scaleX:1,duration:0.9,ease:"power2.out"},0.85);' +
    'tl.from("#src",{opacity:0,duration:0.4},1.5);';
  return { css, markup, script };
}

function headlineOf(scene: Scene): string {
  const h = scene.extra?.headline?.trim();
  return h ? h : scene.name;
}

function titleScene(scene: Scene, brand: BrandKit, px: (n: number) => number): Built {
  const name = brand.name?.trim() ?? "";
  const markup =
    (name ? `<div class="tape" id="tape">${escapeHtml(name.toUpperCase())}</div>` : "") +
    `<h1 id="head">${wordSpans(headlineOf(scene))}</h1>` +
    `<div id="rule"></div>`;
  const css = [
    `#stage{display:flex;flex-direction:column;justify-content:center;align-items:center;padding:0 ${px(150)}px;gap:${px(34)}px}`,
    `#head{margin:0;font-family:var(--display);font-weight:700;font-size:${px(150)}px;line-height:.95;letter-spacing:-.04em;max-width:${px(1500)}px}`,
    "#head .w{display:inline-block}",
    `#rule{height:${px(14)}px;width:${px(320)}px;background:var(--accent);transform-origin:left center}`,
  ].join("\n");
  const script =
    (name ? `tl.from("#tape",{x:${-px(80)},opacity:0,duration:0.45,ease:"power3.out"},0.1);` : "") +
    'tl.from("#head .w",{yPercent:110,opacity:0,stagger:0.07,duration:0.55,ease:"power4.out"},0.2);' +
    'tl.fromTo("#rule",{scaleX:0},{scaleX:1,duration:0.6,ease:"power3.out"},0.7);';
  return { css, markup, script };
}

function orbitScene(scene: Scene, images: readonly string[], duration: number, px: (n: number) => number): Built {
  const pictures = images.filter(safePicture);
  const n = Math.max(1, pictures.length);
  const r = px(380);
  const w = px(330);
  const h = px(206);
  const turn = Math.round((duration / 18) * 360);
  const arms = pictures
    .map((src, i) => {
      const angle = round2((360 / n) * i);
      return (
        `<div class="arm" style="transform:rotate(${angle}deg) translateY(${-r}px)">` +
        `<div class="card" data-angle="${angle}"><img src="${escapeHtml(src)}" alt=""></div></div>`
      );
    })
    .join("");
  const markup = `<div id="ring">${arms}</div><h1 id="head">${wordSpans(headlineOf(scene))}</h1>`;
  const css = [
    "#stage{display:flex;justify-content:center;align-items:center;background:radial-gradient(circle at center,#1D1D20 0%,var(--bg) 70%)}",
    "#ring{position:absolute;left:50%;top:50%;width:0;height:0}",
    `.arm{position:absolute;left:${-w / 2}px;top:${-h / 2}px;width:${w}px;height:${h}px}`,
    `.card{width:100%;height:100%;border-radius:${px(18)}px;overflow:hidden;border:1px solid #3A3A3D;box-shadow:0 ${px(26)}px ${px(60)}px rgba(0,0,0,.55);background:#222225}`,
    ".card img{display:block;width:100%;height:100%;object-fit:cover}",
    `#head{position:relative;margin:0;font-family:var(--display);font-weight:700;font-size:${px(104)}px;line-height:.95;letter-spacing:-.035em;text-align:center;max-width:${px(620)}px}`,
    "#head .w{display:inline-block}",
  ].join("\n");
  const script =
    `var turn=${turn};` +
    'if(document.querySelector(".arm"))tl.from(".arm",{scale:0,opacity:0,stagger:0.08,duration:0.6,ease:"back.out(1.4)"},0.1);' +
    `tl.fromTo("#ring",{rotation:0},{rotation:turn,duration:${duration},ease:"none"},0);` +
    'document.querySelectorAll(".card").forEach(function(c){var a=Number(c.getAttribute("data-angle"));' +
    `tl.fromTo(c,{rotation:-a},{rotation:-a-turn,duration:${duration},ease:"none"},0);});` +
    'tl.from("#head .w",{yPercent:110,opacity:0,stagger:0.07,duration:0.5,ease:"power4.out"},0.5);';
  return { css, markup, script };
}

function talkScene(
  words: readonly TimedWord[],
  brand: BrandKit,
  accent: string,
  tall: boolean,
  px: (n: number) => number,
): Built {
  const name = brand.name?.trim() ?? "";
  const groups = tall ? captionLines(words, 3, 16) : captionLines(words, 5, 30);
  let index = 0;
  const paragraphs = groups
    .map((g, gi) => {
      const spans = g.map((word) => `<span class="cw" id="cw${index++}">${escapeHtml(word.text)}</span>`).join(" ");
      return `<p class="pg" id="pg${gi}">${spans}</p>`;
    })
    .join("");
  const markup = (name ? `<div class="tape cap-tape">${escapeHtml(name.toUpperCase())}</div>` : "") + paragraphs;
  const css = [
    "#stage{background:radial-gradient(circle at 50% 40%,#1D1D20 0%,var(--bg) 75%)}",
    `.cap-tape{position:absolute;left:${px(90)}px;top:${px(80)}px}`,
    `.pg{position:absolute;left:7%;right:7%;top:50%;transform:translateY(-50%);margin:0;text-align:center;font-family:var(--display);font-weight:700;font-size:${px(tall ? 124 : 118)}px;line-height:1.16;letter-spacing:-.03em;visibility:hidden}`,
    `.cw{display:inline-block;padding:0 ${px(9)}px;border-radius:${px(14)}px;color:rgba(242,240,234,.42)}`,
  ].join("\n");
  // Times only: the words themselves are already in the page.
  const shows: [number, number][] = [];
  const hides: [number, number][] = [];
  groups.forEach((g, gi) => {
    shows.push([gi, gi === 0 ? 0 : round2(g[0].start)]);
    if (gi < groups.length - 1) hides.push([gi, round2(groups[gi + 1][0].start)]);
  });
  const lights = words.map((w, i) => [i, round2(w.start), round2(Math.max(w.start + 0.05, w.end))]);
  const script =
    `var talk=${scriptJson({ shows, hides, lights, accent })};` +
    'talk.shows.forEach(function(s){tl.set("#pg"+s[0],{visibility:"visible"},s[1]);});' +
    'talk.hides.forEach(function(s){tl.set("#pg"+s[0],{visibility:"hidden"},s[1]);});' +
    'talk.lights.forEach(function(s){tl.set("#cw"+s[0],{backgroundColor:talk.accent,color:"#FFFFFF"},s[1]);' +
    'tl.set("#cw"+s[0],{backgroundColor:"rgba(0,0,0,0)",color:"#F2F0EA"},s[2]);});';
  return { css, markup, script };
}

// ---------- the page ----------

/** The scene's self-animating page; the timeline it registers is driven by whoever shows it. */
export function sceneComposition(scene: Scene, options: SceneOptions, factNumber = "01"): string {
  const w = Math.round(options.width);
  const h = Math.round(options.height);
  const k = Math.min(w, h) / 1080;
  const px = (n: number) => Math.round(n * k);
  const D = sceneDuration(scene);
  const brand = options.brand ?? DEFAULT_BRAND;
  const accent = safeAccent(brand.accent);
  const num = /^\d+$/.test(factNumber) ? factNumber.padStart(2, "0") : "01";

  let built: Built;
  if (scene.type === "fact") built = factScene(scene, num, px);
  else if (scene.type === "orbit") built = orbitScene(scene, options.images ?? [], D, px);
  else if (scene.type === "talk") built = talkScene(options.words ?? scene.words ?? [], brand, accent, h > w, px);
  else built = titleScene(scene, brand, px);

  const library = options.preview ?? options.inline;
  const isPreview = options.preview !== undefined;
  const f = fadeLength(D);
  const ending =
    scene.type === "talk"
      ? `tl.set({},{},${D});`
      : `tl.to("#stage",{opacity:0,duration:${f},ease:"power1.in"},${fadeStart(D)});`;
  const messages = isPreview
    ? "var up=window.parent;" +
      'tl.eventCallback("onUpdate",function(){up.postMessage({type:"scene-time",t:tl.time()},"*");});' +
      'tl.eventCallback("onComplete",function(){up.postMessage({type:"scene-done"},"*");});' +
      'window.addEventListener("message",function(e){if(e.source!==up)return;var d=e.data;if(!d||typeof d!=="object")return;' +
      'if(d.type==="seek"&&typeof d.t==="number"&&isFinite(d.t)){tl.pause();tl.time(Math.max(0,Math.min(d.t,D)));}' +
      'else if(d.type==="play"){tl.restart();}});' +
      'up.postMessage({type:"scene-ready"},"*");'
    : "";

  const parts: string[] = [
    "<!doctype html>",
    '<html lang="en">',
    "<head>",
    '<meta charset="utf-8">',
    `<meta name="viewport" content="width=${w}, height=${h}">`,
    `<title>${escapeHtml(scene.name)}</title>`,
  ];
  if (options.fontCss !== undefined) {
    parts.push(`<style id="fonts">${options.fontCss.replace(/<\/style/gi, "<\\/style")}</style>`);
  } else {
    parts.push(`<link rel="preconnect" href="${FONT_ORIGIN}">`);
    parts.push(`<link rel="preconnect" href="${FONT_STATIC_ORIGIN}" crossorigin>`);
    parts.push(`<link rel="stylesheet" href="${escapeHtml(FONT_STYLESHEET)}">`);
  }
  if (library !== undefined) parts.push(`<script>${neutraliseScriptText(library)}</script>`);
  else parts.push(`<script src="${ANIMATION_CDN}"></script>`);
  parts.push(`<style>\n${baseCss(w, h, accent, px)}\n${built.css}\n</style>`);
  parts.push("</head>");
  parts.push("<body>");
  parts.push(
    `<div id="root" data-composition-id="main" data-start="0" data-duration="${D}" data-width="${w}" data-height="${h}">` +
      `<div id="stage">${built.markup}</div></div>`,
  );
  parts.push(
    "<script>\n" +
      "(function(){\n" +
      `var D=${D};\n` +
      "window.__timelines=window.__timelines||{};\n" +
      "var tl=gsap.timeline({paused:true});\n" +
      transitionIn(scene.transition) +
      "\n" +
      built.script +
      "\n" +
      ending +
      "\n" +
      'window.__timelines["main"]=tl;\n' +
      "tl.seek(0);\n" +
      messages +
      "\n})();\n</script>",
  );
  parts.push("</body>");
  parts.push("</html>");
  return parts.join("\n") + "\n";
}

// ---------- project files and README ----------

export function sceneSlug(name: string): string {
  const slug = String(name ?? "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return slug || "scene";
}

const json = (value: unknown) => JSON.stringify(value, null, 2) + "\n";

export function sceneProjectFiles(name: string, createdAt: number | Date): { path: string; text: string }[] {
  const slug = sceneSlug(name);
  const at = new Date(createdAt instanceof Date ? createdAt.getTime() : createdAt);
  const run = (what: string) => `npx --yes hyperframes@${RENDERER_VERSION} ${what}`;
  return [
    {
      path: "hyperframes.json",
      text: json({
        $schema: RENDERER_SCHEMA,
        registry: RENDERER_REGISTRY,
        paths: { blocks: "compositions", components: "compositions/components", assets: "assets" },
        media: { autoProxy: true },
      }),
    },
    { path: "meta.json", text: json({ id: slug, name, createdAt: at.toISOString() }) },
    {
      path: "package.json",
      text: json({
        name: slug,
        private: true,
        type: "module",
        scripts: { dev: run("preview"), check: run("check"), render: run("render") },
      }),
    },
  ];
}

/** Each scene line starts with its folder name, then two spaces and a dot. */
export function scenesReadme(lines: readonly string[]): string {
  const firstFolder = lines.length > 0 ? lines[0].split("  ·  ")[0] : "01 fact";
  return [
    "# Motion scenes",
    "",
    "Each folder here is one animated scene, built for HyperFrames (free and open source).",
    "To render one, you need Node.js 22 or newer and FFmpeg on your computer, then:",
    "",
    "```",
    `cd "${firstFolder}"`,
    `npx hyperframes@${RENDERER_VERSION} render`,
    "```",
    "",
    "The video lands in that folder’s `renders` folder. Drop it over your take in the editor where the script reaches that point.",
    "",
    ...lines.map((l) => "- " + l),
    "",
  ].join("\n");
}
