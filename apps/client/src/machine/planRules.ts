// The rules behind the ideas and plan screens: votes, merging a research run, week groups,
// status pills and the plan item's moves from idea to published piece.
import { pieceFormat, mergeIdeas, weekStart } from "./memory";
import type { ChannelRecord, Idea, PieceFormatId, PlanItem, PlanRating, PlanStatus, Trend } from "./store";

export const PLAN_STATUS_LABELS: Record<PlanStatus, string> = {
  planned: "IDEA",
  scripted: "SCRIPT READY",
  made: "PACK MADE",
  published: "PUBLISHED",
};

export const RESULT_RATINGS: readonly { id: PlanRating; label: string }[] = [
  { id: "hit", label: "Did well" },
  { id: "ok", label: "Did OK" },
  { id: "flop", label: "Did badly" },
];

export const MOST_TRENDS = 30;
export const NOTHING_FOUND = "The search didn’t turn up anything it could back with a source. Try a narrower thing to look into.";
export const SCRIPT_FOLDER = "Zazavov Ezazare";
/** Reading pace behind the script dialog's minutes. */
export const SCRIPT_WPM = 150;

/** ▲ or ▼ pressed: that vote, or back to none when the idea already has it. */
export function nextVote(current: number, pressed: 1 | -1): number {
  return current === pressed ? 0 : pressed;
}

/** One research run laid into the channel: new findings first (30 kept), ideas merged, pages summed. */
export function withResearch(
  channel: ChannelRecord,
  found: { trends: Trend[]; ideas: Idea[]; pagesRead: number },
  now: number,
): ChannelRecord {
  return {
    ...channel,
    trends: [...found.trends, ...channel.trends].slice(0, MOST_TRENDS),
    ideas: mergeIdeas(channel.ideas, found.ideas),
    discoveredAt: now,
    pagesRead: (channel.pagesRead ?? 0) + found.pagesRead,
  };
}

export function plannedIdeaIds(plan: readonly PlanItem[]): Set<string> {
  return new Set(plan.map((p) => p.ideaId).filter((id): id is string => !!id));
}

/** Liked ideas that are not in the plan yet, in the channel's order. */
export function likedNotPlanned(channel: ChannelRecord): Idea[] {
  const planned = plannedIdeaIds(channel.plan);
  return channel.ideas.filter((i) => i.vote === 1 && !planned.has(i.id));
}

export function planButtonText(n: number): string {
  if (n === 0) return "Open the plan →";
  return `Plan ${n} liked ${n === 1 ? "idea" : "ideas"} →`;
}

export function planMeta(n: number): string {
  return `ZAZAVOV EZAZARE · ${n} ${n === 1 ? "PIECE" : "PIECES"} PLANNED`;
}

export function discoverMeta(niche: string): string {
  const n = niche.trim();
  return "ZAZAVOV EZAZARE · " + (n ? n.toUpperCase().slice(0, 60) : "NO BRIEF YET");
}

/** The plan's weeks, earliest first, each with its items in plan order. */
export function weekGroups(plan: readonly PlanItem[]): { week: number; items: PlanItem[] }[] {
  const groups = new Map<number, PlanItem[]>();
  for (const item of plan) {
    const week = weekStart(item.week);
    const list = groups.get(week);
    if (list) list.push(item);
    else groups.set(week, [item]);
  }
  return [...groups.entries()].sort((a, b) => a[0] - b[0]).map(([week, items]) => ({ week, items }));
}

/** The status pill: the result's rating once there is one, else the status; green once published. */
export function planPill(item: Pick<PlanItem, "status" | "result">): { text: string; green: boolean } {
  const rating = item.result ? RESULT_RATINGS.find((r) => r.id === item.result!.rating) : undefined;
  return {
    text: rating ? rating.label.toUpperCase() : PLAN_STATUS_LABELS[item.status] ?? PLAN_STATUS_LABELS.planned,
    green: item.status === "published",
  };
}

const grouped = new Intl.NumberFormat("en-GB");

export function scriptHead(format: string, words: number): string {
  let head = `${pieceFormat(format).id.toUpperCase()} SCRIPT · ${grouped.format(words)} WORDS`;
  if (words > 0) head += ` · ABOUT ${Math.max(1, Math.round(words / SCRIPT_WPM))} MIN`;
  return head;
}

export function removeQuestion(title: string, scriptExists: boolean): string {
  return `Remove “${title}” from the plan?` + (scriptExists ? " Its script stays in your library." : "");
}

function sortByWeek(plan: PlanItem[]): PlanItem[] {
  return plan.sort((a, b) => a.week - b.week);
}

/** A piece of the user's own, in this week, the plan sorted again. */
export function addOwnItem(plan: readonly PlanItem[], title: string, format: PieceFormatId, id: string, now: number): PlanItem[] {
  const clean = title.trim();
  if (!clean) return [...plan];
  return sortByWeek([...plan, { id, title: clean, angle: "", format, week: weekStart(now), status: "planned" }]);
}

function changeItem(plan: readonly PlanItem[], id: string, fn: (item: PlanItem) => PlanItem): PlanItem[] {
  return plan.map((p) => (p.id === id ? fn(p) : p));
}

export function markScriptSaved(plan: readonly PlanItem[], id: string, scriptId: string): PlanItem[] {
  return changeItem(plan, id, (p) => ({ ...p, scriptId, status: p.status === "planned" ? "scripted" : p.status }));
}

export function markPackMade(plan: readonly PlanItem[], id: string, packId: string): PlanItem[] {
  return changeItem(plan, id, (p) => ({ ...p, packId, status: p.status === "published" ? "published" : "made" }));
}

export function markPublished(plan: readonly PlanItem[], id: string, rating: PlanRating, note: string, now: number): PlanItem[] {
  return changeItem(plan, id, (p) => ({ ...p, status: "published", result: { rating, note: note.trim(), at: now } }));
}
