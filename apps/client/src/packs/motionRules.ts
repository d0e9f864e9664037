// Small rules of the Motion step: scene colours and descriptions, default headlines, picture room.
import type { Scene, SceneType } from "./model";

export const SCENE_COLOURS: Record<SceneType, string> = { talk: "#3A3A3D", fact: "#E8352B", title: "#C98A1A", orbit: "#C98A1A" };

export const SCENE_DESCRIPTIONS: Record<SceneType, string> = {
  talk: "Your take (or the AI voice) carries this part. No graphics over it.",
  fact: "A full-screen card: one big number that counts up, the claim, and where it came from. Built from a fact you ticked.",
  title: "A headline that builds word by word. Good for the start of a section.",
  orbit: "Your pictures or screenshots circle a headline. Add three to six.",
};

export const MOST_PICTURES = 6;

/** The section's first sentence when short, else its first seven words, without a trailing stop. */
export function defaultHeadline(text: string, fallback: string): string {
  const flat = text.trim();
  const end = /[.?!]\s/.exec(flat);
  const sentence = end ? flat.slice(0, end.index + 1) : flat;
  const words = sentence.split(/\s+/).filter(Boolean);
  let head = words.length <= 9 ? words.join(" ") : words.slice(0, 7).join(" ");
  head = head.replace(/[.,;:]$/, "");
  return head.trim() || fallback;
}

/** How many of the chosen files still fit beside the pictures a scene already has. */
export function picturesRoom(have: number, chosen: number): number {
  return Math.max(0, Math.min(chosen, MOST_PICTURES - have));
}

export function sceneCountLine(scenes: readonly Pick<Scene, "type">[]): string {
  const n = (t: SceneType) => scenes.filter((s) => s.type === t).length;
  return scenes.length + " SCENES · " + n("fact") + " FACT · " + n("title") + " TITLE · " + n("orbit") + " ORBIT";
}

/** Where the selected fact scene stands among the timeline's fact scenes, from 1; 1 for any other scene. */
export function factNumber(scenes: readonly Pick<Scene, "id" | "type">[], selected: Pick<Scene, "id" | "type">): number {
  if (selected.type !== "fact") return 1;
  const at = scenes.filter((s) => s.type === "fact").findIndex((s) => s.id === selected.id);
  return at < 0 ? 1 : at + 1;
}

/** The section's text cut for the talk placeholder. */
export function placeholderText(text: string): string {
  return text.length > 150 ? text.slice(0, 150) + "…" : text;
}
