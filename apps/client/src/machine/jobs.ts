// The four jobs asked of Claude: trend research, script writing, fact research for a
// pack, and one written post from a pack's script.
import type { BetaMessageParam } from "@anthropic-ai/sdk/resources/beta/messages/messages";
import {
  factConfidence,
  factsFromAnswer,
  timedSections,
  type ContentPack,
  type Fact,
  type FactConfidence,
  type OutputFormat,
} from "../packs/model";
import { answerText, runResearch, streamWriting } from "./claude";
import { FACT_SEARCHES, TREND_SEARCHES } from "./claudeSettings";
import { cleanResearch, pieceFormat } from "./memory";
import {
  dateLine,
  FACT_SYSTEM,
  FORMAT_TEMPLATES,
  FORMATS_SYSTEM,
  PODCAST_RULE,
  SAVE_FACTS_TOOL,
  SAVE_FINDINGS_TOOL,
  SCRIPT_SYSTEM,
  TREND_SYSTEM,
} from "./prompts";
import type { Idea, PlanItem, Trend } from "./store";

const newId = () => crypto.randomUUID();

// ---- trends ------------------------------------------------------------------

export interface TrendJob {
  key: string;
  memory: string;
  focus?: string;
  onStatus?: (text: string) => void;
  signal?: AbortSignal;
  now?: number;
}

export function trendPrompt(memory: string, focus: string | undefined, now: number): string {
  const parts = [dateLine(now), memory];
  const wanted = (focus ?? "").trim();
  if (wanted) parts.push("This time, look especially into: " + wanted);
  parts.push("Research what is working in this niche right now, then suggest what this creator should make next.");
  return parts.join("\n\n");
}

export async function findTrends(job: TrendJob): Promise<{ trends: Trend[]; ideas: Idea[]; pagesRead: number }> {
  const now = job.now ?? Date.now();
  job.onStatus?.("Reading your brief…");
  const { input, searched } = await runResearch({
    key: job.key,
    system: TREND_SYSTEM,
    prompt: trendPrompt(job.memory, job.focus, now),
    tool: SAVE_FINDINGS_TOOL,
    searchLimit: TREND_SEARCHES,
    onStatus: job.onStatus,
    signal: job.signal,
  });
  const { trends, ideas } = cleanResearch(input ?? {}, searched, newId, now);
  return { trends, ideas, pagesRead: searched.size };
}

// ---- scripts -----------------------------------------------------------------

export const SCRIPT_REFUSED = "Claude declined to write this script. Try rewording the title or angle.";
export const NOTHING_CAME_BACK = "Nothing came back. Try again.";

export interface ScriptJob {
  key: string;
  memory: string;
  item: Pick<PlanItem, "title" | "angle" | "format">;
  context?: string;
  previous?: string;
  feedback?: string;
  onText?: (text: string) => void;
  signal?: AbortSignal;
}

/** The background the script dialog hands the writer: the idea's reason, then the first 8 findings. */
export function scriptContext(idea: Pick<Idea, "why"> | undefined, trends: readonly Pick<Trend, "text">[]): string {
  const lines: string[] = [];
  if (idea?.why) lines.push(idea.why);
  for (const trend of trends.slice(0, 8)) lines.push(trend.text);
  return lines.map((l) => "- " + l).join("\n");
}

export function scriptMessages(job: Omit<ScriptJob, "key" | "onText" | "signal">): BetaMessageParam[] {
  const format = pieceFormat(job.item.format);
  let first = job.memory + "\n\nWrite the script for this piece.\n\nTitle: " + job.item.title + "\n";
  if (job.item.angle) first += "Angle: " + job.item.angle + "\n";
  first += `Format: ${format.about}. About ${format.words} words.`;
  if (format.id === "podcast") first += "\n\n" + PODCAST_RULE;
  if (job.context) first += "\n\nWhat the research found (background, not lines to quote):\n" + job.context;
  const messages: BetaMessageParam[] = [{ role: "user", content: first }];
  if (job.previous && job.feedback) {
    messages.push(
      { role: "assistant", content: job.previous },
      { role: "user", content: "Rewrite it with this feedback from the creator, keeping what already works:\n\n" + job.feedback },
    );
  }
  return messages;
}

export async function writeScript(job: ScriptJob): Promise<{ text: string }> {
  const message = await streamWriting({
    key: job.key,
    system: SCRIPT_SYSTEM,
    messages: scriptMessages(job),
    onText: job.onText,
    signal: job.signal,
  });
  if (message.stop_reason === "refusal") throw new Error(SCRIPT_REFUSED);
  const text = answerText(message).trim();
  if (!text) throw new Error(NOTHING_CAME_BACK);
  return { text };
}

// ---- facts -------------------------------------------------------------------

export interface FactJob {
  key: string;
  pack: ContentPack;
  query: string;
  onStatus?: (text: string) => void;
  signal?: AbortSignal;
  now?: number;
}

export function factPrompt(pack: ContentPack, query: string, now: number): string {
  const sections = timedSections(pack.body, pack.wpm);
  const parts = [
    dateLine(now),
    "Find verifiable facts and statistics that support this video script. Aim for 6 to 10 across the script's sections.",
    "What to look for: " + ((query ?? "").trim() || pack.title),
    "Video title: " + pack.title,
    "Script, by section:\n" + sections.map((s) => `[Section ${s.index}] ${s.text}`).join("\n\n"),
  ];
  if (pack.facts.length > 0) {
    parts.push(
      "Already found (look for different facts, or more sources for these):\n" +
        pack.facts.map((f) => `- ${f.stat} ${f.claim}`).join("\n"),
    );
  }
  return parts.join("\n\n");
}

const CONFIDENCE_ORDER: Record<FactConfidence, number> = { HIGH: 0, MEDIUM: 1, LOW: 2 };

/** Surest facts first, and within one confidence in script order. */
export function orderFacts(facts: readonly Fact[]): Fact[] {
  return [...facts].sort(
    (a, b) => CONFIDENCE_ORDER[factConfidence(a.sources)] - CONFIDENCE_ORDER[factConfidence(b.sources)] || a.section - b.section,
  );
}

export async function findFacts(job: FactJob): Promise<{ facts: Fact[]; sourcesRead: number }> {
  const now = job.now ?? Date.now();
  const sectionCount = timedSections(job.pack.body, job.pack.wpm).length;
  job.onStatus?.("Reading your script…");
  const { input, searched } = await runResearch({
    key: job.key,
    system: FACT_SYSTEM,
    prompt: factPrompt(job.pack, job.query, now),
    tool: SAVE_FACTS_TOOL,
    searchLimit: FACT_SEARCHES,
    onStatus: job.onStatus,
    signal: job.signal,
  });
  const raw = (input as { facts?: unknown } | null | undefined)?.facts;
  const facts = factsFromAnswer(Array.isArray(raw) ? raw : [], [...searched], sectionCount, newId);
  return { facts: orderFacts(facts), sourcesRead: searched.size };
}

// ---- written posts -------------------------------------------------------------

export interface FormatJob {
  key: string;
  pack: ContentPack;
  output: OutputFormat;
  memory?: string;
  onText?: (text: string) => void;
  signal?: AbortSignal;
}

export function sourcedFactsList(pack: ContentPack): string {
  const chosen = pack.facts.filter((f) => f.selected);
  if (chosen.length === 0) return "None.";
  return chosen
    .map((f) => `- ${f.stat} ${f.claim}. Sources: ` + f.sources.map((s) => `${s.title} (${s.url})`).join("; "))
    .join("\n");
}

export function formatPrompt(pack: ContentPack, output: OutputFormat, memory?: string): string {
  let text = FORMAT_TEMPLATES[output.id](pack) + "\n\nVideo title: " + pack.title;
  const name = (pack.brand?.name ?? "").trim();
  if (name) text += "\nCreator / channel: " + name;
  if (memory) text += "\n\n" + memory;
  text += "\n\nSourced facts you may use:\n" + sourcedFactsList(pack);
  text += "\n\nThe script:\n\n" + pack.body;
  return text;
}

export async function writeFormat(job: FormatJob): Promise<{ text: string }> {
  const name = job.output.name.toLowerCase();
  const message = await streamWriting({
    key: job.key,
    system: FORMATS_SYSTEM,
    messages: [{ role: "user", content: formatPrompt(job.pack, job.output, job.memory) }],
    onText: job.onText,
    signal: job.signal,
  });
  if (message.stop_reason === "refusal") throw new Error(`Claude declined to write the ${name} for this script.`);
  const text = answerText(message).trim();
  if (!text) throw new Error(`Nothing came back for the ${name}. Try again.`);
  return { text };
}
