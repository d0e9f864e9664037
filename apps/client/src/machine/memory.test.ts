import { afterAll, describe, expect, it } from "vitest";
import {
  addLesson,
  addWeeks,
  cleanResearch,
  isBriefFilled,
  learnedCount,
  memoryPercent,
  memoryText,
  mergeIdeas,
  PIECE_FORMATS,
  pieceFormat,
  scheduleIdeas,
  weekLabel,
  weekStart,
} from "./memory";
import type { ChannelRecord, Idea, PlanItem } from "./store";

const brief = (over: Partial<ChannelRecord["brief"]> = {}) => ({
  channel: "",
  niche: "",
  audience: "",
  tone: "",
  competitors: "",
  goals: "",
  ...over,
});

const channel = (over: Partial<ChannelRecord> = {}): ChannelRecord => ({
  brief: brief(),
  lessons: [],
  trends: [],
  ideas: [],
  plan: [],
  ...over,
});

const idea = (title: string, over: Partial<Idea> = {}): Idea => ({
  id: "i-" + title,
  title,
  angle: "angle of " + title,
  why: "",
  format: "video",
  sources: [],
  vote: 0,
  foundAt: 1,
  ...over,
});

const item = (title: string, over: Partial<PlanItem> = {}): PlanItem => ({
  id: "p-" + title,
  title,
  angle: "",
  format: "video",
  week: 0,
  status: "planned",
  ...over,
});

function counter(prefix = "id") {
  let n = 0;
  return () => `${prefix}${++n}`;
}

describe("brief and formats", () => {
  it.each([
    ["ab ", false],
    ["  ab  ", false],
    ["abc", true],
    ["", false],
  ])("a niche of %j is filled: %s", (niche, want) => {
    expect(isBriefFilled(brief({ niche }))).toBe(want);
  });

  it("has the three formats in order, video the fallback", () => {
    expect(PIECE_FORMATS).toEqual([
      { id: "video", label: "Video", words: 1100, about: "A talking video of about 7 minutes" },
      { id: "short", label: "Short", words: 130, about: "A vertical short under a minute" },
      { id: "podcast", label: "Podcast", words: 1600, about: "A two-voice episode of about 10 minutes" },
    ]);
    expect(pieceFormat("reel").id).toBe("video");
    expect(pieceFormat("short").words).toBe(130);
  });
});

describe("memoryText", () => {
  it("of an empty channel is the heading and the niche line", () => {
    expect(memoryText(channel())).toBe("ABOUT THIS CREATOR\nWhat it's about: not said yet");
  });

  it("writes every block in order, with values untrimmed", () => {
    const c = channel({
      brief: brief({
        channel: "Bean There",
        niche: " home espresso ",
        audience: "beginners",
        tone: "dry, funny",
        competitors: "James Hoffmann,\n  Lance Hedrick , ,\nhttps://example.com/chan",
        goals: "10k subs",
      }),
      lessons: [{ id: "l1", text: "Keep intros short", at: 1 }],
      plan: [
        item("Grinders", { result: { rating: "flop", note: "", at: 30 } }),
        item("Milk", { format: "short", result: { rating: "hit", note: "People loved the slow-mo", at: 10 } }),
        item("Scales", { format: "podcast", result: { rating: "ok", note: "", at: 20 } }),
        item("Tamping"),
      ],
      ideas: [idea("Cheap machines", { vote: 1 }), idea("Latte art", { vote: -1, format: "short" }), idea("Unrated")],
    });
    expect(memoryText(c)).toBe(
      [
        "ABOUT THIS CREATOR",
        "Channel: Bean There",
        "What it's about:  home espresso ",
        "Audience: beginners",
        "Voice and tone: dry, funny",
        "Goals: 10k subs",
        "Others in the space: James Hoffmann; Lance Hedrick; https://example.com/chan",
        "",
        "WHAT THEY HAVE TOLD YOU (follow these)",
        "- Keep intros short",
        "",
        "HOW PAST PIECES DID (do more of what worked)",
        "- Did well: “Milk” (short). Their note: People loved the slow-mo",
        "- Did OK: “Scales” (podcast)",
        "- Did badly: “Grinders” (video)",
        "",
        "IDEAS THEY LIKED (more like these)",
        "- Cheap machines (video)",
        "",
        "IDEAS THEY TURNED DOWN (fewer like these)",
        "- Latte art (short)",
        "",
        "ALREADY PLANNED OR MADE (don’t repeat)",
        "- Grinders",
        "- Milk",
        "- Scales",
        "- Tamping",
      ].join("\n"),
    );
  });

  it.each([
    { name: "notes", heading: "WHAT THEY HAVE TOLD YOU (follow these)", total: 31, kept: 30, make: (n: number) => channel({ lessons: Array.from({ length: n }, (_, i) => ({ id: `${i}`, text: `note ${i}`, at: i })) }), line: (i: number) => `- note ${i}` },
    { name: "results", heading: "HOW PAST PIECES DID (do more of what worked)", total: 25, kept: 20, make: (n: number) => channel({ plan: Array.from({ length: n }, (_, i) => item(`r${i}`, { result: { rating: "ok", note: "", at: i } })) }), line: (i: number) => `- Did OK: “r${i}” (video)` },
    { name: "liked ideas", heading: "IDEAS THEY LIKED (more like these)", total: 18, kept: 15, make: (n: number) => channel({ ideas: Array.from({ length: n }, (_, i) => idea(`l${i}`, { vote: 1 })) }), line: (i: number) => `- l${i} (video)` },
    { name: "turned-down ideas", heading: "IDEAS THEY TURNED DOWN (fewer like these)", total: 16, kept: 15, make: (n: number) => channel({ ideas: Array.from({ length: n }, (_, i) => idea(`d${i}`, { vote: -1 })) }), line: (i: number) => `- d${i} (video)` },
    { name: "planned items", heading: "ALREADY PLANNED OR MADE (don’t repeat)", total: 40, kept: 30, make: (n: number) => channel({ plan: Array.from({ length: n }, (_, i) => item(`t${i}`)) }), line: (i: number) => `- t${i}` },
  ])("keeps only the last $kept of $total $name, oldest first", ({ heading, total, kept, make, line }) => {
    const lines = memoryText(make(total)).split("\n");
    const at = lines.indexOf(heading);
    expect(at).toBeGreaterThan(0);
    const block: string[] = [];
    for (let i = at + 1; i < lines.length && lines[i] !== ""; i++) block.push(lines[i]);
    expect(block).toEqual(Array.from({ length: kept }, (_, i) => line(total - kept + i)));
  });
});

describe("learning", () => {
  it("counts notes, rated ideas and rated pieces, and fills the meter at 20", () => {
    const c = channel({
      lessons: [{ id: "a", text: "a", at: 1 }],
      ideas: [idea("x", { vote: 1 }), idea("y", { vote: -1 }), idea("z")],
      plan: [item("p", { result: { rating: "hit", note: "", at: 1 } }), item("q")],
    });
    expect(learnedCount(c)).toBe(4);
    expect(memoryPercent(c)).toBe(20);
    expect(memoryPercent(channel({ lessons: Array.from({ length: 25 }, (_, i) => ({ id: `${i}`, text: `${i}`, at: i })) }))).toBe(100);
  });

  it("adds a note collapsed and trimmed, and keeps the same record for nothing new", () => {
    const c = channel({ lessons: [{ id: "a", text: "Keep intros short", at: 1 }] });
    expect(addLesson(c, "  keep   INTROS\n short ", "b", 5)).toBe(c);
    expect(addLesson(c, " \n\t ", "b", 5)).toBe(c);
    const next = addLesson(c, "  Show the   price\tfirst ", "b", 5);
    expect(next).not.toBe(c);
    expect(next.lessons).toEqual([
      { id: "a", text: "Keep intros short", at: 1 },
      { id: "b", text: "Show the price first", at: 5 },
    ]);
    expect(c.lessons).toHaveLength(1);
  });
});

describe("cleanResearch", () => {
  const searched = ["https://www.youtube.com/watch?v=abc", "https://reddit.com/r/espresso/comments/1/", "http://news.example.co.uk/story"];

  it("keeps only searched sources, under the searched address", () => {
    const answer = {
      trends: [
        {
          finding: "  Budget grinder   reviews\ntop 1M views ",
          sources: [
            { url: "https://youtube.com/watch?v=abc", title: " Grinder test ", date: "Mar 2026" },
            { url: "https://www.youtube.com/watch?v=abc/", title: "duplicate", date: "" },
            { url: "https://made-up.example/page", title: "Invented", date: "" },
            { url: "https://reddit.com/r/espresso/comments/1", title: "", date: 7 },
          ],
        },
        { finding: "Only an invented source", sources: [{ url: "https://made-up.example/x", title: "X", date: "" }] },
        { finding: "", sources: [{ url: searched[2], title: "t", date: "" }] },
        { finding: "Sources not a list", sources: "https://reddit.com/r/espresso/comments/1" },
        "not an object",
      ],
      ideas: [
        { title: "  The £100 setup  ", angle: "a\n b", why: 3, format: "Podcast", sources: [{ url: "https://made-up.example/p", title: "x", date: "" }] },
        { title: "Short one", angle: "", why: "", format: "Short", sources: [{ url: "HTTP://NEWS.EXAMPLE.CO.UK/story", title: "", date: "" }] },
        { title: "Reel", angle: "", why: "", format: "reel", sources: [] },
        { title: "   ", angle: "no title", format: "video", sources: [] },
        { title: 42 },
      ],
    };
    const out = cleanResearch(answer, searched, counter(), 777);
    expect(out.trends).toEqual([
      {
        id: "id1",
        text: "Budget grinder reviews top 1M views",
        sources: [
          { url: "https://www.youtube.com/watch?v=abc", title: "Grinder test", date: "Mar 2026" },
          { url: "https://reddit.com/r/espresso/comments/1/", title: "reddit.com", date: "" },
        ],
        foundAt: 777,
      },
    ]);
    expect(out.ideas).toEqual([
      { id: "id2", title: "The £100 setup", angle: "a b", why: "", format: "podcast", sources: [], vote: 0, foundAt: 777 },
      {
        id: "id3",
        title: "Short one",
        angle: "",
        why: "",
        format: "short",
        sources: [{ url: "http://news.example.co.uk/story", title: "example.co.uk", date: "" }],
        vote: 0,
        foundAt: 777,
      },
      { id: "id4", title: "Reel", angle: "", why: "", format: "video", sources: [], vote: 0, foundAt: 777 },
    ]);
  });

  it.each([null, undefined, "text", 5, [], { trends: "x", ideas: {} }])("gives nothing for a malformed answer %j", (answer) => {
    expect(cleanResearch(answer, searched, counter(), 1)).toEqual({ trends: [], ideas: [] });
  });
});

describe("mergeIdeas", () => {
  it("puts new titles first, drops new copies of old titles, and keeps old votes", () => {
    const old = [idea("Grinders", { vote: 1 }), idea("Milk", { vote: -1 })];
    const added = [idea("New one", { id: "n1" }), idea("grinders", { id: "n2" }), idea("New one", { id: "n3" }), idea("Cups", { id: "n4" })];
    expect(mergeIdeas(old, added).map((i) => [i.id, i.vote])).toEqual([
      ["n1", 0],
      ["n3", 0],
      ["n4", 0],
      ["i-Grinders", 1],
      ["i-Milk", -1],
    ]);
  });
});

// London time, where summer time starts 29 March 2026 and ends 25 October 2026.
// Set before the tables below are built, since they hold local times.
const oldTz = process.env.TZ;
process.env.TZ = "Europe/London";

describe("weeks", () => {
  afterAll(() => {
    process.env.TZ = oldTz;
  });
  const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

  it("runs in London time", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/London");
  });

  it.each([
    ["a Wednesday afternoon", local(2026, 12, 9, 15, 30), local(2026, 12, 7)],
    ["a Monday at midnight", local(2026, 12, 7), local(2026, 12, 7)],
    ["a Sunday night", local(2026, 12, 13, 23, 59), local(2026, 12, 7)],
    ["the Sunday summer time starts", local(2026, 3, 29, 12), local(2026, 3, 23)],
    ["the Tuesday after", local(2026, 3, 31, 1), local(2026, 3, 30)],
    ["the Sunday summer time ends", local(2026, 10, 25, 12), local(2026, 10, 19)],
  ])("starts the week of %s on its Monday at 00:00", (_, time, want) => {
    expect(weekStart(time)).toBe(want);
    expect(new Date(weekStart(time)).getHours()).toBe(0);
  });

  it("adds calendar weeks across summer-time changes", () => {
    expect(addWeeks(local(2026, 3, 23), 1)).toBe(local(2026, 3, 30));
    expect(addWeeks(local(2026, 3, 30), -1)).toBe(local(2026, 3, 23));
    expect(addWeeks(local(2026, 10, 19), 2)).toBe(local(2026, 11, 2));
    expect(local(2026, 3, 30) - local(2026, 3, 23)).toBe(604_800_000 - 3_600_000);
  });

  it.each([
    ["this week", local(2026, 12, 7), local(2026, 12, 10), "This week"],
    ["next week", local(2026, 12, 14), local(2026, 12, 10), "Next week"],
    ["last week", local(2026, 11, 30), local(2026, 12, 10), "Last week"],
    ["two weeks on", local(2026, 12, 21), local(2026, 12, 10), "Week of 21 Dec"],
    ["long ago", local(2026, 1, 5), local(2026, 12, 10), "Week of 5 Jan"],
    ["next week over the start of summer time", local(2026, 3, 30), local(2026, 3, 25), "Next week"],
    ["last week over the start of summer time", local(2026, 3, 23), local(2026, 4, 1), "Last week"],
    ["next week over the end of summer time", local(2026, 10, 26), local(2026, 10, 21), "Next week"],
    ["last week over the end of summer time", local(2026, 10, 19), local(2026, 10, 28), "Last week"],
  ])("labels %s", (_, week, now, want) => {
    expect(weekLabel(week, now)).toBe(want);
  });

  it("schedules five liked ideas at two a week from a Wednesday", () => {
    const wednesday = local(2026, 12, 9, 14);
    const ideas = ["A", "B", "C", "D", "E"].map((t) => idea(t));
    const plan = scheduleIdeas([], ideas, 2, counter("p"), wednesday);
    expect(plan.map((p) => [p.title, p.week])).toEqual([
      ["A", local(2026, 12, 7)],
      ["B", local(2026, 12, 7)],
      ["C", local(2026, 12, 14)],
      ["D", local(2026, 12, 14)],
      ["E", local(2026, 12, 21)],
    ]);
    expect(plan[0]).toEqual({ id: "p1", ideaId: "i-A", title: "A", angle: "angle of A", format: "video", week: local(2026, 12, 7), status: "planned" });
  });

  it("moves past full weeks, skips planned ideas, and never moves back", () => {
    const monday = local(2026, 12, 7);
    const plan = [
      item("old", { week: local(2026, 11, 30) }),
      item("x1", { week: monday }),
      item("x2", { week: monday, ideaId: "i-B" }),
      item("x3", { week: monday }),
      item("later", { week: local(2026, 12, 21) }),
    ];
    const out = scheduleIdeas(plan, [idea("A"), idea("B"), idea("C"), idea("D")], 1, counter("n"), local(2026, 12, 9));
    expect(out.map((p) => [p.title, p.week])).toEqual([
      ["old", local(2026, 11, 30)],
      ["x1", monday],
      ["x2", monday],
      ["x3", monday],
      ["A", local(2026, 12, 14)],
      ["later", local(2026, 12, 21)],
      ["C", local(2026, 12, 28)],
      ["D", local(2027, 1, 4)],
    ]);
    expect(plan).toHaveLength(5);
  });

  it("plans across the start of summer time on Mondays at 00:00", () => {
    const out = scheduleIdeas([], ["A", "B", "C"].map((t) => idea(t)), 1, counter(), local(2026, 3, 25));
    expect(out.map((p) => p.week)).toEqual([local(2026, 3, 23), local(2026, 3, 30), local(2026, 4, 6)]);
    for (const p of out) expect(new Date(p.week).getHours()).toBe(0);
  });
});
