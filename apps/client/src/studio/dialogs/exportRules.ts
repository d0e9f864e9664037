// The export dialog's rules: which qualities it offers, what its notes say and how a result's size reads.

export type ExportWhat = "video" | "audio";

export const EXPORT_DIDNT_FINISH = "The export didn’t finish.";

export function qualities(screen: boolean): number[] {
  return screen ? [720, 1080, 1440] : [720, 1080];
}

/** A finished file's size: whole MB above a million bytes, else whole KB (at least 1). */
export function resultSizeText(bytes: number): string {
  if (bytes > 1_000_000) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

export function cantMakeText(what: ExportWhat): string {
  return `This browser can’t make ${what === "audio" ? "audio" : "video"} files. Try Chrome, Edge or Safari.`;
}

export function extensionLabel(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1).toUpperCase() : "";
}

export function errorMessage(err: unknown): string {
  return (err instanceof Error && err.message) || (typeof err === "string" && err) || EXPORT_DIDNT_FINISH;
}
