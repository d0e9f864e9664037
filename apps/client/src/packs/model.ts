// Content-pack records and the pure rules every pack screen, the assistant and the Studio lean on.
import type { Script } from "../desk/store";
import { previewWords, splitParagraphs } from "../lib/script";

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
