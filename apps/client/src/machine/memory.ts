// What the assistant knows of one creator: the brief, the piece formats, the memory
// text sent with every request, notes, cleaned research, merged ideas and the week plan.
import { normalizeSourceUrl, siteOf, type Source } from "../packs/model";
import type { Brief, ChannelRecord, Idea, PieceFormatId, PlanItem, Trend } from "./store";

export interface PieceFormat {
  id: PieceFormatId;
  label: string;
  /** Target length of the script, in words. */
  words: number;
  /** The sentence the script writer is given. */
  about: string;
}

export const PIECE_FORMATS: readonly PieceFormat[] = [
  { id: "video", label: "Video", words: 1100, about: "A talking video of about 7 minutes" },
  { id: "short", label: "Short", words: 130, about: "A vertical short under a minute" },
  { id: "podcast", label: "Podcast", words: 1600, about: "A two-voice episode of about 10 minutes" },
];

/** The format of an id; the first (video) for an id it doesn't know. */
export function pieceFormat(id: string | undefined): PieceFormat {
  return PIECE_FORMATS.find((f) => f.id === id) ?? PIECE_FORMATS[0];
}

export const WEEK_MS = 604_800_000;

/** The discover page's choice of pieces a week. */
export const PIECES_A_WEEK = [1, 2, 3] as const;
export const DEFAULT_PIECES_A_WEEK = 2;

const NOTES_IN_MEMORY = 30;
const RESULTS_IN_MEMORY = 20;
const VOTED_IN_MEMORY = 15;
const PLANNED_IN_MEMORY = 30;

export function isBriefFilled(brief: Brief): boolean {
  return (brief.niche ?? "").trim().length > 2;
}

function last<T>(list: readonly T[], n: number): T[] {
  return list.slice(Math.max(0, list.length - n));
}

const VERDICTS: Record<string, string> = { hit: "Did well", flop: "Did badly", ok: "Did OK" };

export function competitorNames(competitors: string): string[] {
  return (competitors ?? "")
    .split(/[\r\n,]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

/** The memory block written into every request to the model. */
export function memoryText(channel: ChannelRecord): string {
  const { brief } = channel;
  const lines: string[] = ["ABOUT THIS CREATOR"];
  if (brief.channel) lines.push("Channel: " + brief.channel);
  lines.push("What it's about: " + (brief.niche || "not said yet"));
  if (brief.audience) lines.push("Audience: " + brief.audience);
  if (brief.tone) lines.push("Voice and tone: " + brief.tone);
  if (brief.goals) lines.push("Goals: " + brief.goals);
  const others = competitorNames(brief.competitors);
  if (others.length > 0) lines.push("Others in the space: " + others.join("; "));

  if (channel.lessons.length > 0) {
    lines.push("", "WHAT THEY HAVE TOLD YOU (follow these)");
    for (const lesson of last(channel.lessons, NOTES_IN_MEMORY)) lines.push("- " + lesson.text);
  }

  const rated = channel.plan
    .filter((item): item is PlanItem & { result: NonNullable<PlanItem["result"]> } => !!item.result)
    .sort((a, b) => a.result.at - b.result.at);
  if (rated.length > 0) {
    lines.push("", "HOW PAST PIECES DID (do more of what worked)");
    for (const item of last(rated, RESULTS_IN_MEMORY)) {
      const verdict = VERDICTS[item.result.rating] ?? VERDICTS.ok;
      let line = `- ${verdict}: “${item.title}” (${item.format})`;
      if (item.result.note) line += ". Their note: " + item.result.note;
      lines.push(line);
    }
  }

  const liked = channel.ideas.filter((i) => i.vote === 1);
  if (liked.length > 0) {
    lines.push("", "IDEAS THEY LIKED (more like these)");
    for (const idea of last(liked, VOTED_IN_MEMORY)) lines.push(`- ${idea.title} (${idea.format})`);
  }
  const disliked = channel.ideas.filter((i) => i.vote === -1);
  if (disliked.length > 0) {
    lines.push("", "IDEAS THEY TURNED DOWN (fewer like these)");
    for (const idea of last(disliked, VOTED_IN_MEMORY)) lines.push(`- ${idea.title} (${idea.format})`);
  }

  if (channel.plan.length > 0) {
    lines.push("", "ALREADY PLANNED OR MADE (don’t repeat)");
    for (const item of last(channel.plan, PLANNED_IN_MEMORY)) lines.push("- " + item.title);
  }
  return lines.join("\n");
}

/** Notes, rated ideas and rated pieces: how much the assistant has learned. */
export function learnedCount(channel: ChannelRecord): number {
  return (
    channel.lessons.length +
    channel.ideas.filter((i) => i.vote !== 0).length +
    channel.plan.filter((p) => !!p.result).length
  );
}

/** How full the memory meter is, in per cent. */
export function memoryPercent(channel: ChannelRecord): number {
  return Math.min(100, learnedCount(channel) * 5);
}

function collapse(text: string): string {
  return text.replace(/\s+/gu, " ").trim();
}

/** Adds a note; the very same record comes back when there is nothing new to add. */
export function addLesson(channel: ChannelRecord, text: string, id: string, now: number = Date.now()): ChannelRecord {
  const clean = collapse(text ?? "");
  if (!clean) return channel;
  const lower = clean.toLowerCase();
  if (channel.lessons.some((l) => l.text.toLowerCase() === lower)) return channel;
  return { ...channel, lessons: [...channel.lessons, { id, text: clean, at: now }] };
}

// ---- research answers --------------------------------------------------------

function cleanText(value: unknown): string {
  return typeof value === "string" ? collapse(value) : "";
}

function field(record: unknown, name: string): unknown {
  return record !== null && typeof record === "object" ? (record as Record<string, unknown>)[name] : undefined;
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/**
 * Turns the research tool's input into trends and ideas. Nothing in the answer is trusted:
 * only sources among the addresses the search really returned survive, under that address.
 */
export function cleanResearch(
  answer: unknown,
  searched: Iterable<string>,
  makeId: () => string,
  now: number,
): { trends: Trend[]; ideas: Idea[] } {
  const known = new Map<string, string>();
  for (const address of searched) {
    const key = normalizeSourceUrl(address);
    if (key) known.set(key, address);
  }
  const sourcesOf = (entry: unknown): Source[] => {
    const out: Source[] = [];
    const taken = new Set<string>();
    for (const item of list(field(entry, "sources"))) {
      const key = normalizeSourceUrl(cleanText(field(item, "url")));
      const address = key ? known.get(key) : undefined;
      if (!key || address === undefined || taken.has(key)) continue;
      taken.add(key);
      out.push({ url: address, title: cleanText(field(item, "title")) || siteOf(key), date: cleanText(field(item, "date")) });
    }
    return out;
  };

  const trends: Trend[] = [];
  for (const item of list(field(answer, "trends"))) {
    const text = cleanText(field(item, "finding"));
    const sources = sourcesOf(item);
    if (!text || sources.length === 0) continue;
    trends.push({ id: makeId(), text, sources, foundAt: now });
  }

  const ideas: Idea[] = [];
  for (const item of list(field(answer, "ideas"))) {
    const title = cleanText(field(item, "title"));
    if (!title) continue;
    const format = cleanText(field(item, "format")).toLowerCase();
    ideas.push({
      id: makeId(),
      title,
      angle: cleanText(field(item, "angle")),
      why: cleanText(field(item, "why")),
      format: format === "short" || format === "podcast" ? format : "video",
      sources: sourcesOf(item),
      vote: 0,
      foundAt: now,
    });
  }
  return { trends, ideas };
}

/** New ideas first, less those whose title an old idea already has; old ideas keep their votes. */
export function mergeIdeas(old: readonly Idea[], added: readonly Idea[]): Idea[] {
  const titles = new Set(old.map((i) => i.title.toLowerCase()));
  return [...added.filter((i) => !titles.has(i.title.toLowerCase())), ...old];
}

// ---- weeks -----------------------------------------------------------------

/** The local Monday 00:00:00.000 of the week a time falls in. */
export function weekStart(time: number): number {
  const d = new Date(time);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d.getTime();
}

/** n weeks later on the local calendar, keeping the clock time across summer-time changes. */
export function addWeeks(week: number, n: number): number {
  const d = new Date(week);
  d.setDate(d.getDate() + 7 * n);
  return d.getTime();
}

export function weekLabel(week: number, now: number = Date.now()): string {
  const diff = Math.round((week - weekStart(now)) / WEEK_MS);
  if (diff === 0) return "This week";
  if (diff === 1) return "Next week";
  if (diff === -1) return "Last week";
  return "Week of " + new Date(week).toLocaleDateString("en-GB", { day: "numeric", month: "short" });
}

/**
 * Plans ideas into weeks from the current one on, at most `perWeek` items a week,
 * never moving back, so ideas keep their order across weeks.
 */
export function scheduleIdeas(
  plan: readonly PlanItem[],
  ideas: readonly Idea[],
  perWeek: number,
  makeId: () => string,
  now: number = Date.now(),
): PlanItem[] {
  const out = [...plan];
  const planned = new Set(plan.map((p) => p.ideaId).filter((id): id is string => !!id));
  const most = Math.max(1, Math.floor(perWeek) || 1);
  let candidate = weekStart(now);
  const inWeek = (week: number) => out.filter((p) => weekStart(p.week) === week).length;
  for (const idea of ideas) {
    if (planned.has(idea.id)) continue;
    while (inWeek(candidate) >= most) candidate = addWeeks(candidate, 1);
    out.push({
      id: makeId(),
      ideaId: idea.id,
      title: idea.title,
      angle: idea.angle,
      format: idea.format,
      week: candidate,
      status: "planned",
    });
    planned.add(idea.id);
  }
  // Array sort is stable: items of one week keep their order.
  return out.sort((a, b) => a.week - b.week);
}
