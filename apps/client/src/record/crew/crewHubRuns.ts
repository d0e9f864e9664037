// The hub's runs of its prompter, oldest first, kept in the tab's session storage so a
// reloaded hub still knows which take each camera video belongs to.

import type { Crew } from "./crew";
import { ATTACH_WINDOW_MS, HUB_RUNS_MAX, RUN_END_SLACK_MS, RUN_TAKE_SLACK_MS, isNum, isObj } from "./crewTransferWire";
import { getTake, listTakes, type Take } from "../studioDb";
import { RECOVERED_SUFFIX, recoverTake } from "../takeRecovery";

/** The script a run read, for a camera video kept as a take of its own. */
export interface RunScript {
  id: string;
  title: string;
  body: string;
}

/**
 * One run of the hub's prompter, on the hub's clock: the take it saved once known, or,
 * when it ended with no take of the hub's own, the script its cameras' videos are kept under.
 */
export interface HubRun {
  start: number;
  end: number;
  take: Take | null;
  /** The take's id, known before the take itself after a reload. */
  takeId: string | null;
  bare: RunScript | null;
  /** Still live when the page went away: its take, if the hub recorded one, was left unfinished. */
  cut?: boolean;
}

export const HUB_RUNS_KEY = "norvela.crew.runs";

export class HubRuns {
  list: HubRun[] = [];

  constructor(private readonly crew: Crew) {
    this.load();
  }

  private load(): void {
    try {
      const raw = this.crew.deps?.session()?.getItem(HUB_RUNS_KEY);
      const parsed: unknown = raw ? JSON.parse(raw) : [];
      if (!Array.isArray(parsed)) return;
      const now = this.crew.now();
      for (const r of parsed) {
        if (!isObj(r) || !isNum(r.start)) continue;
        const bare = readScript(r.bare);
        const takeId = typeof r.takeId === "string" && r.takeId ? r.takeId : null;
        // A run still live when the page went away ended then.
        const end = isNum(r.end) ? Math.max(r.start, r.end) : Math.max(r.start, now);
        const cut = r.cut === true || !isNum(r.end);
        this.list.push({ start: r.start, end, take: null, takeId, bare, ...(cut ? { cut } : {}) });
      }
      this.list.sort((a, b) => a.start - b.start);
    } catch {
      // Unreadable runs are none.
    }
  }

  private save(): void {
    try {
      const out = this.list.map((r) => ({
        start: r.start,
        end: Number.isFinite(r.end) ? r.end : null,
        takeId: r.take?.id ?? r.takeId,
        bare: r.bare,
        ...(r.cut ? { cut: true } : {}),
      }));
      this.crew.deps?.session()?.setItem(HUB_RUNS_KEY, JSON.stringify(out));
    } catch {
      // ignored: the runs then last for this page only
    }
  }

  /** The prompter went live. */
  started(now: number): void {
    this.add({ start: now, end: Number.POSITIVE_INFINITY, take: null, takeId: null, bare: null });
  }

  /** The latest run ended; with a script when it left no take, so its cameras' videos are kept under it. */
  ended(now: number, bare: RunScript | null = null): boolean {
    const run = this.list.at(-1);
    if (!run) return false;
    if (!Number.isFinite(run.end)) run.end = now;
    const took = !!bare && !run.take && !run.takeId && !run.bare;
    if (took) run.bare = bare;
    this.save();
    return took;
  }

  /** The hub saved a take: it belongs to the latest run started by then (the take starts just after its run goes live). */
  tookTake(take: Take): void {
    const end = take.createdAt + Math.max(take.duration, 0) * 1000;
    const run = [...this.list].reverse().find((r) => r.start <= take.createdAt + RUN_TAKE_SLACK_MS);
    if (run && !run.take && !run.takeId && !run.bare) {
      run.take = take;
      run.takeId = take.id;
      if (!Number.isFinite(run.end) || run.end < end) run.end = Math.max(end, run.start);
      this.save();
    } else if (!run || (run.take?.id ?? run.takeId) !== take.id) {
      this.add({ start: take.createdAt, end, take, takeId: take.id, bare: null });
    }
  }

  private add(run: HubRun): void {
    const prev = this.list.at(-1);
    if (prev && !Number.isFinite(prev.end)) prev.end = Math.max(prev.start, run.start);
    this.list.push(run);
    this.list.sort((a, b) => a.start - b.start);
    if (this.list.length > HUB_RUNS_MAX) this.list.splice(0, this.list.length - HUB_RUNS_MAX);
    this.save();
  }

  /**
   * The run a camera video filmed at `at` belongs to: the latest one that had started by then
   * and not long ended, else one that started at most the attach window after it; none yet otherwise.
   */
  of(at: number): HubRun | null {
    let before: HubRun | null = null;
    let after: HubRun | null = null;
    for (const r of this.list) {
      if (r.start <= at) before = r;
      else if (!after && r.start - ATTACH_WINDOW_MS <= at) after = r;
    }
    if (before && at <= before.end + RUN_END_SLACK_MS) return before;
    return after;
  }

  /** Whether a run known, or still to come, may yet claim a video filmed at `at`. */
  mayClaim(at: number, now: number): boolean {
    // A run that goes live later claims only videos filmed at most the attach window before it.
    return !!this.of(at) || at + ATTACH_WINDOW_MS >= now;
  }

  /** The take of a run, read back from the Studio after a reload; null when it is gone. */
  async takeOf(run: HubRun): Promise<Take | null> {
    if (run.take) return run.take;
    if (!run.takeId) return run.cut && !run.bare ? this.recoverCut(run) : null;
    run.take = (await getTake(run.takeId)) ?? null;
    if (!run.take) run.takeId = null;
    return run.take;
  }

  /**
   * The take a run cut short by a reload recorded here: it was never saved, so it is recovered
   * as any unfinished take is, and the run's cameras' videos join it.
   */
  private async recoverCut(run: HubRun): Promise<Take | null> {
    const own = (await listTakes())
      // Its own: left unfinished, recovered meanwhile, or saved with its picture (a camera's video
      // kept here on its own is none of these).
      .filter(
        (t) => !t.crew && (t.status === "recording" || t.title.endsWith(RECOVERED_SUFFIX) || t.camera || !!t.screen),
      )
      .filter((t) => t.createdAt >= run.start - RUN_TAKE_SLACK_MS && t.createdAt <= run.end)
      .sort((a, b) => a.createdAt - b.createdAt)[0];
    if (!own) return null;
    const take = own.status === "recording" ? await recoverTake(own.id) : own;
    // Still being filmed by another page of this browser: asked again on the next pass.
    if (!take || take.status !== "ready") return null;
    if (run.take || run.takeId) return run.take;
    run.take = take;
    run.takeId = take.id;
    this.save();
    return take;
  }

  clear(): void {
    this.list = [];
  }
}

/** A stored run's script, field by field: storage may hold anything under the key. */
function readScript(v: unknown): RunScript | null {
  if (!isObj(v) || typeof v.id !== "string" || typeof v.title !== "string" || typeof v.body !== "string") return null;
  return { id: v.id, title: v.title, body: v.body };
}
