import { describe, expect, it } from "vitest";
import { countScript } from "../lib/script";
import { weekLabel, weekStart } from "./memory";
import {
  addOwnItem,
  discoverMeta,
  likedNotPlanned,
  markPackMade,
  markPublished,
  markScriptSaved,
  nextVote,
  planButtonText,
  planMeta,
  planPill,
  removeQuestion,
  scriptHead,
  weekGroups,
  withResearch,
} from "./planRules";
import { emptyChannel, type ChannelRecord, type Idea, type PlanItem, type Trend } from "./store";

const WED = new Date(2026, 11, 9, 15, 30).getTime();

function idea(id: string, title: string, vote = 0): Idea {
  return { id, title, angle: "", why: "", format: "video", sources: [], vote, foundAt: 1 };
}
function trend(id: string): Trend {
  return { id, text: "Finding " + id, sources: [{ url: "https://a.example/" + id, title: "A", date: "" }], foundAt: 1 };
}
function item(id: string, week: number, over: Partial<PlanItem> = {}): PlanItem {
  return { id, title: "Piece " + id, angle: "", format: "video", week, status: "planned", ...over };
}

describe("votes", () => {
  it.each([
    [0, 1, 1],
    [1, 1, 0],
    [1, -1, -1],
    [-1, -1, 0],
    [-1, 1, 1],
  ] as const)("from %i, pressing %i gives %i", (current, pressed, next) => {
    expect(nextVote(current, pressed)).toBe(next);
  });
});

describe("a research run laid into the channel", () => {
  it("puts new findings first and keeps 30, merges ideas keeping old votes, sums pages", () => {
    const old: ChannelRecord = {
      ...emptyChannel(),
      trends: Array.from({ length: 28 }, (_, i) => trend("old" + i)),
      ideas: [idea("o1", "Cheap Upgrades", 1)],
      pagesRead: 9,
    };
    const found = {
      trends: [trend("n1"), trend("n2"), trend("n3")],
      ideas: [idea("n1", "cheap upgrades"), idea("n2", "Silent fans")],
      pagesRead: 5,
    };
    const next = withResearch(old, found, 777);
    expect(next.trends).toHaveLength(30);
    expect(next.trends.slice(0, 4).map((t) => t.id)).toEqual(["n1", "n2", "n3", "old0"]);
    expect(next.trends.at(-1)!.id).toBe("old26");
    expect(next.ideas.map((i) => [i.id, i.vote])).toEqual([
      ["n2", 0],
      ["o1", 1],
    ]);
    expect(next.pagesRead).toBe(14);
    expect(next.discoveredAt).toBe(777);
    expect(withResearch(emptyChannel(), { trends: [], ideas: [], pagesRead: 3 }, 1).pagesRead).toBe(3);
  });

  it("plans only liked ideas that are not planned yet", () => {
    const channel: ChannelRecord = {
      ...emptyChannel(),
      ideas: [idea("a", "A", 1), idea("b", "B", 1), idea("c", "C", -1), idea("d", "D", 0)],
      plan: [item("p", weekStart(WED), { ideaId: "b" })],
    };
    expect(likedNotPlanned(channel).map((i) => i.id)).toEqual(["a"]);
  });
});

describe("texts", () => {
  it.each([
    [planButtonText(0), "Open the plan →"],
    [planButtonText(1), "Plan 1 liked idea →"],
    [planButtonText(3), "Plan 3 liked ideas →"],
    [planMeta(1), "ZAZAVOV EZAZARE · 1 PIECE PLANNED"],
    [planMeta(0), "ZAZAVOV EZAZARE · 0 PIECES PLANNED"],
    [discoverMeta(""), "ZAZAVOV EZAZARE · NO BRIEF YET"],
    [discoverMeta("3d printing"), "ZAZAVOV EZAZARE · 3D PRINTING"],
    [discoverMeta("x".repeat(80)), "ZAZAVOV EZAZARE · " + "X".repeat(60)],
    [removeQuestion("Fans", false), "Remove “Fans” from the plan?"],
    [removeQuestion("Fans", true), "Remove “Fans” from the plan? Its script stays in your library."],
    [scriptHead("video", 0), "VIDEO SCRIPT · 0 WORDS"],
    [scriptHead("short", 40), "SHORT SCRIPT · 40 WORDS · ABOUT 1 MIN"],
    [scriptHead("podcast", 1200), "PODCAST SCRIPT · 1,200 WORDS · ABOUT 8 MIN"],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });

  it("counts a real 1,200-word script as 1,200 words and about 8 minutes", () => {
    const paragraph = Array.from({ length: 100 }, (_, i) => `word${i}`).join(" ") + " [pause]";
    const body = Array.from({ length: 12 }, () => paragraph).join("\n\n");
    expect(scriptHead("video", countScript(body).words)).toBe("VIDEO SCRIPT · 1,200 WORDS · ABOUT 8 MIN");
  });
});

describe("a plan item from idea to published piece", () => {
  it("moves through its statuses and pills", () => {
    let plan = [item("a", weekStart(WED))];
    expect(planPill(plan[0])).toEqual({ text: "IDEA", green: false });
    plan = markScriptSaved(plan, "a", "s1");
    expect([plan[0].status, plan[0].scriptId, planPill(plan[0]).text]).toEqual(["scripted", "s1", "SCRIPT READY"]);
    // Saving again keeps the status it has.
    plan = markPackMade(plan, "a", "k1");
    expect(markScriptSaved(plan, "a", "s1")[0].status).toBe("made");
    expect([plan[0].packId, planPill(plan[0]).text]).toEqual(["k1", "PACK MADE"]);
    plan = markPublished(plan, "a", "hit", "  lots of comments  ", 500);
    expect(plan[0].result).toEqual({ rating: "hit", note: "lots of comments", at: 500 });
    expect(planPill(plan[0])).toEqual({ text: "DID WELL", green: true });
    // A pack made after publishing leaves it published.
    expect(markPackMade(plan, "a", "k2")[0].status).toBe("published");
    expect(planPill(markPublished(plan, "a", "flop", "", 600)[0]).text).toBe("DID BADLY");
  });

  it("adds a piece of one's own to this week and keeps the plan in week order", () => {
    const nextWeek = weekStart(WED + 7 * 86_400_000);
    const plan = [item("n", nextWeek)];
    const out = addOwnItem(plan, "  My own idea ", "short", "own", WED);
    expect(out.map((p) => p.id)).toEqual(["own", "n"]);
    expect(out[0]).toEqual({ id: "own", title: "My own idea", angle: "", format: "short", week: weekStart(WED), status: "planned" });
    expect(addOwnItem(plan, "   ", "video", "x", WED)).toEqual(plan);
  });

  it("groups the plan by week, earliest first, labelled from this week", () => {
    const last = weekStart(WED - 7 * 86_400_000);
    const now = weekStart(WED);
    const later = weekStart(WED + 21 * 86_400_000);
    const plan = [item("b", now), item("a", last), item("c", later), item("d", now)];
    const groups = weekGroups(plan);
    expect(groups.map((g) => [weekLabel(g.week, WED), g.items.map((i) => i.id)])).toEqual([
      ["Last week", ["a"]],
      ["This week", ["b", "d"]],
      ["Week of 28 Dec", ["c"]],
    ]);
  });
});
