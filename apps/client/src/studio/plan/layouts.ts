// Which pictures a take offers, the layout in force at a moment, layout labels,
// and layout sections made from the shot cues of the take's script.
import { tokenizeScript } from "../../lib/script";
import { cameraCues, shotSegments } from "../../record/cues";
import {
  projectBubble,
  type Angle,
  type Clip,
  type LayoutId,
  type LayoutSection,
  type Project,
  type Take,
} from "../../record/studioDb";

const ANGLE_PREFIX = "angle:";

export function angleLayout(angleId: string): LayoutId {
  return `${ANGLE_PREFIX}${angleId}`;
}

type LayoutTake = Pick<Take, "screen" | "camera" | "angles">;

export function availableLayouts(take: LayoutTake): LayoutId[] {
  const out: LayoutId[] = [];
  if (!take.screen) out.push("camera");
  else if (take.camera === false) out.push("screen");
  else out.push("bubble", "screen", "camera");
  for (const a of take.angles ?? []) out.push(angleLayout(a.id));
  return out;
}

export function defaultLayout(take: LayoutTake, project: Project): LayoutId {
  if (!take.screen) return "camera";
  if (take.camera !== false && projectBubble(project).show) return "bubble";
  return "screen";
}

/** The layout at take time t: the last-listed section covering t whose picture the take still has, else the default. */
export function layoutAt(clip: Pick<Clip, "layouts">, take: LayoutTake, project: Project, t: number): LayoutId {
  const sections = clip.layouts ?? [];
  if (sections.length > 0) {
    const offered = new Set(availableLayouts(take));
    for (let k = sections.length - 1; k >= 0; k--) {
      const s = sections[k];
      if (s.start <= t && t < s.end && offered.has(s.layout)) return s.layout;
    }
  }
  return defaultLayout(take, project);
}

export function angleForLayout(id: LayoutId, take: Pick<Take, "angles">): Angle | null {
  if (!id.startsWith(ANGLE_PREFIX)) return null;
  const angleId = id.slice(ANGLE_PREFIX.length);
  return take.angles?.find((a) => a.id === angleId) ?? null;
}

export function layoutLabel(id: LayoutId, take: Pick<Take, "angles">): string {
  const angles = take.angles ?? [];
  if (id === "bubble") return "Screen + camera";
  if (id === "screen") return "Screen only";
  if (id === "camera") return angles.length > 0 ? "Camera 1" : "Camera only";
  const k = angles.findIndex((a) => ANGLE_PREFIX + a.id === id);
  if (k < 0) return "Camera";
  return `Camera ${angles[k].camera ?? k + 2}`;
}

type CueTake = Pick<Take, "scriptBody" | "duration" | "timeline" | "screen" | "camera" | "angles">;

/** The angle that films camera k (k ≥ 2): by its number, or by list order when no angle is numbered. */
function angleForCamera(angles: readonly Angle[], k: number): Angle | null {
  const numbered = angles.find((a) => a.camera === k);
  if (numbered) return numbered;
  if (angles.some((a) => a.camera !== undefined)) return null;
  return angles[k - 2] ?? null;
}

/** Layout sections that follow the script's "[camera n]" and "[screen]" cues over the take. */
export function cueLayouts(take: CueTake): LayoutSection[] {
  const cues = cameraCues(tokenizeScript(take.scriptBody).tokens);
  if (cues.length === 0) return [];
  const offered = new Set(availableLayouts(take));
  const angles = take.angles ?? [];
  const sections: LayoutSection[] = [];
  shotSegments(cues, take.timeline.cursor, take.duration).forEach((seg, n) => {
    let layout: LayoutId | null = null;
    if (seg.shot === "screen") layout = null; // the default layout already shows the screen
    else if (seg.shot === 1) layout = take.screen ? "camera" : null;
    else {
      const angle = angleForCamera(angles, seg.shot);
      layout = angle ? angleLayout(angle.id) : null;
    }
    if (layout && offered.has(layout)) sections.push({ id: `cue-${n}`, start: seg.start, end: seg.end, layout });
  });
  // Without any screen cue, camera 1 is simply the opening shot of a screen take, not a switch away from it.
  if (take.screen && !cues.some((c) => c.shot === "screen")) return sections.filter((s) => s.layout !== "camera");
  return sections;
}

function sameSections(a: readonly LayoutSection[], b: readonly LayoutSection[]): boolean {
  if (a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) {
    const x = a[k];
    const y = b[k];
    if (x.id !== y.id || x.start !== y.start || x.end !== y.end || x.layout !== y.layout) return false;
  }
  return true;
}

/**
 * Brings cue-made sections up to date after the takes changed. Clips whose sections the
 * user edited are left alone. Returns the same project object when nothing changed.
 */
export function refreshCueLayouts(project: Project, takes: ReadonlyMap<string, Take> | Record<string, Take>): Project {
  let changed = false;
  const clips = project.clips.map((clip) => {
    const take = takeById(takes, clip.takeId);
    if (!take || clip.cues === "edited") return clip;
    const fresh = cueLayouts(take);
    const now = clip.layouts ?? [];
    if (sameSections(fresh, now)) return clip;
    changed = true;
    return { ...clip, layouts: fresh, cues: "auto" as const };
  });
  return changed ? { ...project, clips } : project;
}

export function takeById(takes: ReadonlyMap<string, Take> | Record<string, Take>, id: string): Take | undefined {
  if (takes instanceof Map) return takes.get(id);
  const rec = takes as Record<string, Take>;
  return Object.prototype.hasOwnProperty.call(rec, id) ? rec[id] : undefined;
}
