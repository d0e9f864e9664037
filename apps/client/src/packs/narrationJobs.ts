// Narrations in progress, kept outside the screen so leaving the Voice step and coming back finds them.
import { useSyncExternalStore } from "react";
import type { ProgressReport } from "../voices/voices";

export interface NarrationJob {
  status: string;
  stopped: boolean;
}

const jobs = new Map<string, NarrationJob>();
const listeners = new Set<() => void>();

function announce() {
  for (const fn of listeners) fn();
}

/** The status line a progress report shows. */
export function narrationStatus(report: ProgressReport): string {
  if (report.fraction !== null && report.fraction < 1 && /download/i.test(report.label)) {
    return report.label + " · " + Math.round(report.fraction * 100) + "%";
  }
  return report.label || "Working…";
}

export function startNarrationJob(packId: string): NarrationJob | null {
  if (jobs.has(packId)) return null;
  const job = { status: "Getting the voices ready…", stopped: false };
  jobs.set(packId, job);
  announce();
  return job;
}

export function setNarrationStatus(packId: string, status: string): void {
  const job = jobs.get(packId);
  if (!job || job.status === status) return;
  jobs.set(packId, { ...job, status });
  announce();
}

export function stopNarrationJob(packId: string): void {
  const job = jobs.get(packId);
  if (!job || job.stopped) return;
  jobs.set(packId, { status: "Stopping after this line…", stopped: true });
  announce();
}

export function isNarrationStopped(packId: string): boolean {
  return jobs.get(packId)?.stopped ?? false;
}

export function endNarrationJob(packId: string): void {
  if (jobs.delete(packId)) announce();
}

function subscribe(fn: () => void) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useNarrationJob(packId: string): NarrationJob | undefined {
  return useSyncExternalStore(subscribe, () => jobs.get(packId));
}
