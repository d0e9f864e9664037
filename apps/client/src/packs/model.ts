// Content-pack records and the pure rules every pack screen, the assistant and the Studio lean on.
import type { Script } from "../desk/store";
import { formatDuration, previewWords, splitParagraphs } from "../lib/script";

// ---------- records ----------

export type PackStepId = "research" | "motion" | "edit" | "formats" | "export";
export type SceneTransitionId = "push" | "slide" | "fade" | "cut";
export type OutputFormatId = "youtube" | "shorts" | "instagram" | "blog" | "linkedin" | "x" | "newsletter";
export type FactConfidence = "HIGH" | "MEDIUM" | "LOW";
export type PackAspect = "16:9" | "9:16";
export type SceneType = "title" | "orbit" | "fact" | "talk";

export interface PackStep {
  id: PackStepId;
  label: string;
}

export interface SceneTransition {
  id: SceneTransitionId;
  label: string;
}

export interface OutputFormat {
  id: OutputFormatId;
  name: string;
  spec: string;
  ratio: string;
  folder: string;
  file: string;
  posting: string;
  onByDefault: boolean;
}

/** Where a researched figure came from; shared with the assistant's trends and ideas. */
export interface Source {
  url: string;
  title: string;
  date: string;
}

export interface Fact {
  id: string;
  stat: string;
  claim: string;
  kind: string;
  sources: Source[];
  selected: boolean;
  section: number;
}

export interface SceneExtra {
  id: string;
  type: "title" | "orbit";
  section: number;
  headline: string;
  images: string[];
}

export interface LineTime {
  start: number;
  end: number;
}

export interface Narration {
  fileId: string;
  seconds: number;
  speakers: number;
  lines?: LineTime[];
  at: number;
}

export interface PackVideo {
  fileId: string;
  name: string;
  seconds: number;
  at: number;
}

export interface BrandKit {
  name: string;
  accent: string;
}

export interface SpeakerLine {
  speaker: string;
  text: string;
}

export interface TimedSection {
  index: number;
  start: number;
  end: number;
  title: string;
  text: string;
}

export interface TimedWord {
  text: string;
  start: number;
  end: number;
}

export interface Scene {
  id: string;
  type: SceneType;
  name: string;
  short: string;
  section: number;
  transition: SceneTransitionId;
  extra?: SceneExtra;
  fact?: Fact;
  start: number;
  end: number;
  words?: TimedWord[];
}

export interface ContentPack {
  id: string;
  scriptId: string;
  title: string;
  body: string;
  wpm: number;
  step: PackStepId;
  createdAt: number;
  updatedAt: number;
  query: string;
  facts: Fact[];
  sourcesRead: number;
  extras: SceneExtra[];
  transitions: Record<string, SceneTransitionId>;
  engine: "hyperframes";
  outputs: Record<OutputFormatId, boolean>;
  drafts: Partial<Record<OutputFormatId, string>>;
  brand: BrandKit;
  /** Speaker name to voice id of the voices module. */
  voices: Record<string, string>;
  narration?: Narration;
  projectId?: string;
  videos?: Partial<Record<PackAspect, PackVideo>>;
  folder?: string;
  exportedAt?: number;
}

// ---------- tables ----------

export const packSteps: readonly PackStep[] = [
  { id: "research", label: "Research" },
  { id: "motion", label: "Motion" },
  { id: "edit", label: "Voice" },
  { id: "formats", label: "Formats" },
  { id: "export", label: "Export" },
];

export const sceneTransitions: readonly SceneTransition[] = [
  { id: "push", label: "Push in" },
  { id: "slide", label: "Slide up" },
  { id: "fade", label: "Fade" },
  { id: "cut", label: "Cut" },
];

export const outputFormats: readonly OutputFormat[] = [
  {
    id: "youtube",
    name: "YouTube description",
    spec: "Three title options, description, chapters from your script, tags",
    ratio: "16:9",
    folder: "01 YouTube",
    file: "description + chapters.md",
    posting: "Upload the 16:9 video, pick a title, paste the description and chapters.",
    onByDefault: true,
  },
  {
    id: "shorts",
    name: "Shorts / TikTok / Reels",
    spec: "Three short scripts cut from your strongest lines, each with a caption",
    ratio: "9:16",
    folder: "02 Shorts",
    file: "shorts.md",
    posting: "One short a day. The caption for each is under its script.",
    onByDefault: true,
  },
  {
    id: "instagram",
    name: "Instagram",
    spec: "Feed caption, hashtags, and the words for a carousel",
    ratio: "4:5",
    folder: "03 Instagram",
    file: "caption + carousel.md",
    posting: "Carousel first, the feed clip a couple of days later.",
    onByDefault: true,
  },
  {
    id: "blog",
    name: "Blog post",
    spec: "Rewritten for reading, with the source links kept",
    ratio: "MD",
    folder: "04 Blog",
    file: "post.md",
    posting: "Paste post.md into your site and embed the video at the top.",
    onByDefault: true,
  },
  {
    id: "linkedin",
    name: "LinkedIn post",
    spec: "One post in your voice, with a hook and a question",
    ratio: "1:1",
    folder: "05 LinkedIn",
    file: "post.txt",
    posting: "Post it with the square clip, or with the video link in the first comment.",
    onByDefault: false,
  },
  {
    id: "x",
    name: "X / Threads",
    spec: "A thread, one idea per post",
    ratio: "TXT",
    folder: "06 X thread",
    file: "thread.txt",
    posting: "Swap [LINK] for the video address before you post.",
    onByDefault: true,
  },
  {
    id: "newsletter",
    name: "Newsletter",
    spec: "A short email that sends people to the video",
    ratio: "EMAIL",
    folder: "07 Newsletter",
    file: "email.md",
    posting: "Send it the day the video goes up. Swap [LINK] for the video address.",
    onByDefault: false,
  },
];

export const DEFAULT_BRAND: BrandKit = { name: "", accent: "#E8352B" };

// ---------- word timing and captions ----------

const WORD_CHAR = /[\p{L}\p{N}]/gu;
// A sentence mark, optionally followed by one closing quote or bracket.
const SENTENCE_END = /[.?!…]["’”)]?$/u;
const CLAUSE_END = /[,;:—–]$/u;

function words(text: string): string[] {
  return text.split(/\s+/u).filter((w) => w !== "");
}

/** True when the word closes a sentence, so speech pauses longest and a caption line ends there. */
export function endsSentence(word: string): boolean {
  return SENTENCE_END.test(word);
}

function wordWeight(word: string): number {
  const letters = word.match(WORD_CHAR)?.length ?? 0;
  if (endsSentence(word)) return letters + 6;
  if (CLAUSE_END.test(word)) return letters + 4;
  return letters + 2;
}

/** Spreads the text's words over [start, end], each in proportion to its length and the pause after it. */
export function wordTimesByWeight(text: string, start: number, end: number): TimedWord[] {
  const list = words(text);
  if (list.length === 0 || !(end > start)) return [];
  const weights = list.map(wordWeight);
  const total = weights.reduce((a, b) => a + b, 0);
  const span = end - start;
  const out: TimedWord[] = [];
  let before = 0;
  for (let i = 0; i < list.length; i++) {
    const after = before + weights[i];
    // Positions come from running sums so the last word ends exactly at `end`.
    out.push({
      text: list[i],
      start: start + (span * before) / total,
      end: i === list.length - 1 ? end : start + (span * after) / total,
    });
    before = after;
  }
  return out;
}

function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** Groups words into caption lines of at most `mostWords` words and `mostChars` characters, breaking after sentences. */
export function captionLines<W extends { text: string }>(list: readonly W[], mostWords: number, mostChars: number): W[][] {
  const groups: W[][] = [];
  let group: W[] = [];
  let count = 0;
  for (const word of list) {
    const len = charCount(word.text);
    if (group.length > 0 && (group.length >= mostWords || count + len > mostChars)) {
      groups.push(group);
      group = [];
      count = 0;
    }
    group.push(word);
    count += len + 1;
    if (endsSentence(word.text)) {
      groups.push(group);
      group = [];
      count = 0;
    }
  }
  if (group.length > 0) groups.push(group);
  return groups;
}

// ---------- speakers and sections ----------

const SPEAKER_HEAD = /^([A-Z][A-Za-z0-9'’. -]{0,22}):\s+([\s\S]*)$/;
const ROLE_NAME = /^(?:host|guest|narrator|speaker)\b/i;
const DIRECTION = /\[[^\]]*\]/g;

function titleCase(name: string): string {
  return name.toLowerCase().replace(/(^|[ -])(.)/gu, (_m, lead: string, ch: string) => lead + ch.toUpperCase());
}

/** Cuts a script body into lines by speaker; a line without a head keeps the previous speaker. */
export function parseSpeakerLines(body: string): SpeakerLine[] {
  const out: SpeakerLine[] = [];
  let speaker = "Narrator";
  for (const para of splitParagraphs(body)) {
    let rest = para;
    const m = SPEAKER_HEAD.exec(para);
    if (m && (m[1] === m[1].toUpperCase() || ROLE_NAME.test(m[1]))) {
      const name = m[1].trim();
      speaker = name === name.toUpperCase() ? titleCase(name) : name;
      rest = m[2];
    }
    const text = rest.replace(DIRECTION, " ").replace(/\s+/gu, " ").trim();
    if (text) out.push({ speaker, text });
  }
  return out;
}

export function listSpeakers(lines: readonly SpeakerLine[]): string[] {
  return [...new Set(lines.map((l) => l.speaker))];
}

const MIN_WPM = 60;

/** One section per speaker line, timed back to back at the given pace (never slower than 60 words a minute). */
export function timedSections(body: string, wpm: number): TimedSection[] {
  const pace = Number.isFinite(wpm) ? Math.max(MIN_WPM, wpm) : MIN_WPM;
  let t = 0;
  return parseSpeakerLines(body).map((line, index) => {
    const start = t;
    t = start + (words(line.text).length / pace) * 60;
    return { index, start, end: t, title: previewWords(line.text, 7), text: line.text };
  });
}

export function sectionsEnd(sections: readonly TimedSection[]): number {
  return sections.length === 0 ? 0 : sections[sections.length - 1].end;
}

// ---------- new pack ----------

export function newContentPack(
  script: Pick<Script, "id" | "title" | "body">,
  wpm: number,
  id: string,
  now: number = Date.now(),
): ContentPack {
  const outputs = {} as Record<OutputFormatId, boolean>;
  for (const f of outputFormats) outputs[f.id] = f.onByDefault;
  return {
    id,
    scriptId: script.id,
    title: script.title,
    body: script.body,
    wpm,
    step: "research",
    createdAt: now,
    updatedAt: now,
    query: "",
    facts: [],
    sourcesRead: 0,
    extras: [],
    transitions: {},
    engine: "hyperframes",
    outputs,
    drafts: {},
    brand: { ...DEFAULT_BRAND },
    voices: {},
  };
}

// ---------- sources and facts ----------

function parseUrl(text: string): URL | null {
  try {
    return new URL(text.trim());
  } catch {
    return null;
  }
}

function bareHost(url: URL): string {
  return url.hostname.toLowerCase().replace(/^www\./, "");
}

/** One comparable form of a web address: scheme, host without "www.", path without trailing slashes, query. */
export function normalizeSourceUrl(url: string): string {
  if (typeof url !== "string") return "";
  const u = parseUrl(url);
  if (!u || (u.protocol !== "http:" && u.protocol !== "https:")) return "";
  return `${u.protocol}//${bareHost(u)}${u.pathname.replace(/\/+$/, "")}${u.search}`;
}

const SECOND_LEVEL = new Set(["co", "com", "org", "net", "gov", "ac", "edu"]);

/** The registrable site of an address, so two pages of one site count once. */
export function siteOf(url: string): string {
  if (typeof url !== "string") return "";
  const u = parseUrl(url);
  if (!u) return "";
  const host = bareHost(u);
  const labels = host.split(".");
  if (labels.length <= 2) return host;
  const n = labels.length;
  const keep = SECOND_LEVEL.has(labels[n - 2]) && labels[n - 1].length === 2 ? 3 : 2;
  return labels.slice(n - keep).join(".");
}

export function siteCount(sources: readonly Source[]): number {
  const sites = new Set<string>();
  for (const s of sources) {
    const site = siteOf(s.url);
    if (site) sites.add(site);
  }
  return sites.size;
}

export function factConfidence(sources: readonly Source[]): FactConfidence {
  const n = siteCount(sources);
  return n >= 3 ? "HIGH" : n === 2 ? "MEDIUM" : "LOW";
}

function clean(value: unknown): string {
  return typeof value === "string" ? value.replace(/\s+/gu, " ").trim() : "";
}

function cutChars(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

function field(record: unknown, name: string): unknown {
  return record !== null && typeof record === "object" ? (record as Record<string, unknown>)[name] : undefined;
}

/**
 * Turns the model's saved facts into pack facts. Only sources among the pages the searches really
 * returned survive, and each keeps the searched address rather than whatever the model wrote.
 */
export function factsFromAnswer(
  raw: readonly unknown[],
  searched: readonly string[],
  sectionCount: number,
  makeId: () => string,
): Fact[] {
  const known = new Map<string, string>();
  for (const address of searched) {
    const key = normalizeSourceUrl(address);
    if (key) known.set(key, address);
  }
  const lastSection = Math.max(0, Math.floor(sectionCount) - 1);
  const out: Fact[] = [];
  for (const item of Array.isArray(raw) ? raw : []) {
    const stat = clean(field(item, "stat"));
    const claim = clean(field(item, "claim"));
    if (!stat || !claim) continue;
    const rawSources = field(item, "sources");
    const sources: Source[] = [];
    const taken = new Set<string>();
    for (const src of Array.isArray(rawSources) ? rawSources : []) {
      const key = normalizeSourceUrl(clean(field(src, "url")));
      const address = known.get(key);
      if (!key || address === undefined || taken.has(key)) continue;
      taken.add(key);
      sources.push({ url: address, title: clean(field(src, "title")) || siteOf(key), date: clean(field(src, "date")) });
    }
    if (sources.length === 0) continue;
    const section = field(item, "section");
    out.push({
      id: makeId(),
      stat,
      claim,
      kind: cutChars((clean(field(item, "kind")) || "FACT").toUpperCase(), 24),
      sources,
      selected: false,
      section: Number.isInteger(section) ? Math.min(Math.max(section as number, 0), lastSection) : 0,
    });
  }
  return out;
}

function factKey(f: Fact): string {
  return `${f.stat.toLowerCase()}|${f.claim.slice(0, 40).toLowerCase()}`;
}

/** Adds freshly found facts to a pack's list; a fact found again only brings its new sources. */
export function mergeFacts(old: readonly Fact[], added: readonly Fact[]): Fact[] {
  const list = old.map((f) => ({ ...f, sources: [...f.sources] }));
  const byKey = new Map<string, Fact>();
  for (const f of list) if (!byKey.has(factKey(f))) byKey.set(factKey(f), f);
  for (const fresh of added) {
    const key = factKey(fresh);
    const match = byKey.get(key);
    if (!match) {
      const copy = { ...fresh, sources: [...fresh.sources] };
      list.push(copy);
      byKey.set(key, copy);
      continue;
    }
    const have = new Set(match.sources.map((s) => normalizeSourceUrl(s.url)));
    for (const s of fresh.sources) {
      const key2 = normalizeSourceUrl(s.url);
      if (have.has(key2)) continue;
      have.add(key2);
      match.sources.push(s);
    }
  }
  return list;
}

// ---------- scene timeline ----------

const SCENE_WEIGHT = { fact: 6, title: 4, orbit: 6 } as const;
/** The end of every section stays with the reader for at least this long. */
const READER_TAIL = 1.5;
const SHORTEST_SCENE = 1;
const TALK_GAP = 0.05;
/** A talk scene keeps a word that began just before it, as the cut rarely falls exactly between words. */
const WORD_LEAD = 0.05;
const SHORTEST_WORD = 0.05;

const two = (n: number) => String(n).padStart(2, "0");

function pick(transitions: Readonly<Record<string, SceneTransitionId>>, id: string, fallback: SceneTransitionId) {
  return Object.hasOwn(transitions, id) ? transitions[id] : fallback;
}

/** Lays the pack's graphics over its sections: graphics open a section, the reader's own part closes it. */
export function sceneTimeline(
  sections: readonly TimedSection[],
  facts: readonly Fact[],
  extras: readonly SceneExtra[],
  transitions: Readonly<Record<string, SceneTransitionId>> = {},
): Scene[] {
  const out: Scene[] = [];
  let counter = 0;
  for (const sec of sections) {
    const planned: { weight: number; scene: Omit<Scene, "start" | "end"> }[] = [];
    for (const extra of extras) {
      if (extra.section !== sec.index) continue;
      const id = `extra:${extra.id}`;
      const isTitle = extra.type === "title";
      planned.push({
        weight: SCENE_WEIGHT[extra.type],
        scene: {
          id,
          type: extra.type,
          name: `${isTitle ? "Title" : "Orbit"} · ${extra.headline.trim() ? extra.headline : sec.title}`,
          short: isTitle ? "TITLE" : "ORBIT",
          section: sec.index,
          transition: pick(transitions, id, isTitle ? "push" : "fade"),
          extra,
        },
      });
    }
    for (const fact of facts) {
      if (!fact.selected || fact.section !== sec.index) continue;
      counter++;
      const id = `fact:${fact.id}`;
      planned.push({
        weight: SCENE_WEIGHT.fact,
        scene: {
          id,
          type: "fact",
          name: `Fact · ${fact.stat} ${fact.claim}`,
          short: `FACT ${two(counter)}`,
          section: sec.index,
          transition: pick(transitions, id, "push"),
          fact,
        },
      });
    }
    const length = sec.end - sec.start;
    const weights = planned.reduce((s, p) => s + p.weight, 0);
    const scale = weights === 0 ? 1 : Math.min(1, Math.max(0, length - READER_TAIL) / weights);
    let t = sec.start;
    for (const p of planned) {
      const d = p.weight * scale;
      if (d < SHORTEST_SCENE) continue;
      out.push({ ...p.scene, start: t, end: t + d });
      t += d;
    }
    if (sec.end - t > TALK_GAP) {
      out.push({
        id: `talk:${sec.index}`,
        type: "talk",
        name: sec.title,
        short: String(sec.index + 1),
        section: sec.index,
        transition: "cut",
        start: t,
        end: sec.end,
      });
    }
  }
  return out;
}

export function motionScenes(scenes: readonly Scene[]): Scene[] {
  return scenes.filter((s) => s.type !== "talk");
}

// ---------- folder names ----------

// Characters no common file system accepts in a name.
const UNSAFE_NAME_CHARS = /[<>:/\\|?*"\u0000-\u001f]/g;

export function cleanFolderName(text: string, max = 48): string {
  const plain = text
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(UNSAFE_NAME_CHARS, " ")
    .replace(/\s+/gu, " ")
    .trim();
  return cutChars(plain, max).replace(/[. ]+$/, "");
}

function localDate(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function packFolderName(title: string, createdAt: number): string {
  return `${localDate(createdAt)} ${cleanFolderName(title, 48) || "Untitled"}`;
}

export function sceneFolderName(scene: Scene, n: number): string {
  const base = scene.type === "fact" ? `fact ${scene.fact?.stat ?? ""}` : `${scene.type} ${scene.extra?.headline ?? ""}`;
  const tidy = base.replace(/%/g, " percent").replace(/[^\p{L}\p{N} ._-]+/gu, " ");
  return `${two(n)} ${cleanFolderName(tidy, 32) || scene.type}`;
}

// ---------- pack texts ----------

// Text that may come from the model is written so that it can never become a link.
function mdText(text: string): string {
  return text.replace(/[\\[\]]/g, (c) => "\\" + c);
}

function mdUrl(url: string): string {
  return url.trim().replace(/\(/g, "%28").replace(/\)/g, "%29").replace(/\s/gu, "%20");
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function sourcesMarkdown(pack: Pick<ContentPack, "title" | "facts">): string {
  // The title is the user's own and stays as written; only text that came from the research is escaped.
  const lines = [`# Sources for “${pack.title}”`, ""];
  const chosen = pack.facts.filter((f) => f.selected);
  if (chosen.length === 0) lines.push("No researched facts were used in this pack.");
  chosen.forEach((f, i) => {
    const sites = siteCount(f.sources);
    lines.push(`## ${i + 1}. ${mdText(f.stat)} ${mdText(f.claim)}`, "");
    lines.push(`Confidence: ${factConfidence(f.sources)} (${sites} independent ${plural(sites, "source", "sources")})`, "");
    for (const s of f.sources) {
      // Only web pages become links; anything else is named without one.
      const name = normalizeSourceUrl(s.url) ? `[${mdText(s.title)}](${mdUrl(s.url)})` : mdText(s.title);
      lines.push(`- ${name}${s.date ? ` · ${mdText(s.date)}` : ""}`);
    }
    lines.push("");
  });
  lines.push("Check each link before you publish: pages change, and a figure is only as good as its source.", "");
  return lines.join("\n");
}

export function postingMarkdown(
  pack: Pick<ContentPack, "title" | "body" | "wpm" | "facts">,
  outputIds: readonly OutputFormatId[],
  sceneCount: number,
): string {
  const lines = [`# Posting checklist: ${pack.title}`, ""];
  for (const f of outputFormats) {
    if (outputIds.includes(f.id)) lines.push(`- [ ] **${f.name}** (${f.folder}/${f.file}). ${f.posting}`);
  }
  if (sceneCount !== 0) {
    lines.push(
      `- [ ] **Motion scenes** (Motion scenes/). ${sceneCount} animated ${plural(sceneCount, "scene", "scenes")} to drop over your take in the editor.`,
    );
  }
  if (pack.facts.some((f) => f.selected)) lines.push("- [ ] **Sources** (sources.md). Link or credit them in your description.");
  const length = formatDuration(sectionsEnd(timedSections(pack.body, pack.wpm)));
  lines.push("", `Script length: about ${length} at ${pack.wpm} words a minute.`, "");
  return lines.join("\n");
}

export function chaptersText(sections: readonly TimedSection[]): string {
  return sections.map((s) => `${formatDuration(s.start)} ${s.title.replace(/…$/, "")}`).join("\n");
}

// ---------- narration ----------

/**
 * Moves the sections onto the narration's measured lines; each section owns the pause after its line.
 * Gives null when the script no longer has one section per narrated line.
 */
export function measuredSections(
  sections: readonly TimedSection[],
  lineTimes: readonly LineTime[] | undefined,
  tail = 0.4,
): TimedSection[] | null {
  if (!lineTimes || sections.length === 0 || sections.length !== lineTimes.length) return null;
  const last = sections.length - 1;
  return sections.map((s, i) => ({
    index: s.index,
    start: i === 0 ? 0 : lineTimes[i].start,
    end: i < last ? lineTimes[i + 1].start : lineTimes[i].end + tail,
    title: s.title,
    text: s.text,
  }));
}

/** The scene timeline of a narrated pack, with every talk scene carrying its words in scene time. */
export function narratedScenes(
  pack: Pick<ContentPack, "body" | "wpm" | "facts" | "extras" | "transitions">,
  lineTimes: readonly LineTime[] | undefined,
): Scene[] | null {
  const sections = measuredSections(timedSections(pack.body, pack.wpm), lineTimes);
  if (!sections || !lineTimes) return null;
  return sceneTimeline(sections, pack.facts, pack.extras, pack.transitions).map((scene) => {
    if (scene.type !== "talk") return scene;
    const line = lineTimes[scene.section];
    const spoken = wordTimesByWeight(sections[scene.section].text, line.start, line.end);
    const words = spoken
      .filter((w) => w.start >= scene.start - WORD_LEAD)
      .map((w) => ({
        text: w.text,
        start: Math.max(0, w.start - scene.start),
        end: Math.max(SHORTEST_WORD, w.end - scene.start),
      }));
    return { ...scene, words };
  });
}
