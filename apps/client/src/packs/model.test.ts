import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  captionLines,
  chaptersText,
  cleanFolderName,
  factConfidence,
  factsFromAnswer,
  listSpeakers,
  measuredSections,
  mergeFacts,
  motionScenes,
  narratedScenes,
  newContentPack,
  normalizeSourceUrl,
  outputFormats,
  packFolderName,
  packSteps,
  parseSpeakerLines,
  postingMarkdown,
  sceneFolderName,
  sceneTimeline,
  sceneTransitions,
  sectionsEnd,
  siteCount,
  siteOf,
  sourcesMarkdown,
  timedSections,
  wordTimesByWeight,
  type ContentPack,
  type Fact,
  type Scene,
  type SceneExtra,
  type Source,
  type TimedSection,
  type TimedWord,
} from "./model";

const expected = (name: string) => readFileSync(new URL(`./testdata/${name}`, import.meta.url), "utf8");

const near = (a: number, b: number) => Math.abs(a - b) < 1e-9;

describe("wordTimesByWeight", () => {
  // Each case lists the words' weights worked out by hand: letters and digits + 2,
  // + 4 more after a sentence, + 2 more after a clause mark.
  it.each<[string, string, [string, number][]]>([
    ["plain words", "big red dog", [["big", 5], ["red", 5], ["dog", 5]]],
    ["full stop, question, exclamation", "Hi. Why? No!", [["Hi.", 8], ["Why?", 9], ["No!", 8]]],
    ["ellipsis", "wait… then", [["wait…", 10], ["then", 6]]],
    ["one closing mark after the stop", "\"Go!\" said (him.) ‘yes.’ “ok?”", [["\"Go!\"", 8], ["said", 6], ["(him.)", 9], ["‘yes.’", 9], ["“ok?”", 8]]],
    ["two closing marks or a straight single quote are no sentence end", "end.\") no.' x", [["end.\")", 5], ["no.'", 4], ["x", 3]]],
    ["clause marks", "one, two; three: four— five– six", [["one,", 7], ["two;", 7], ["three:", 9], ["four—", 8], ["five–", 8], ["six", 5]]],
    ["letters and digits of any script", "42% café 日本語 Ωμέγα", [["42%", 4], ["café", 6], ["日本語", 5], ["Ωμέγα", 7]]],
    ["a word of only marks", "— ok", [["—", 4], ["ok", 4]]],
    ["white space of any kind splits", "  a\tb\n\nc\u00a0 ", [["a", 3], ["b", 3], ["c", 3]]],
  ])("%s", (_name, text, want) => {
    const total = want.reduce((s, [, w]) => s + w, 0);
    const got = wordTimesByWeight(text, 10, 10 + total * 0.5);
    expect(got.map((w) => w.text)).toEqual(want.map(([t]) => t));
    let t = 10;
    got.forEach((w, i) => {
      expect(near(w.start, t)).toBe(true);
      t += want[i][1] * 0.5;
      expect(near(w.end, t)).toBe(true);
    });
    expect(got[got.length - 1].end).toBe(10 + total * 0.5);
  });

  it.each<[string, string, number, number]>([
    ["no words", " \n ", 0, 5],
    ["empty span", "some words", 3, 3],
    ["backward span", "some words", 4, 3],
    ["span not a number", "some words", 0, Number.NaN],
  ])("gives nothing for %s", (_name, text, start, end) => {
    expect(wordTimesByWeight(text, start, end)).toEqual([]);
  });

  it("keeps an hour of words back to back and ends on the given end", () => {
    const text = Array.from({ length: 9000 }, (_, i) => (i % 11 === 10 ? "end." : i % 7 === 0 ? "clause," : "word")).join(" ");
    const got = wordTimesByWeight(text, 0, 3600);
    expect(got.length).toBe(9000);
    const gaps = got.filter((x, i) => i > 0 && x.start !== got[i - 1].end);
    expect(gaps).toEqual([]);
    expect(got.every((x) => x.end > x.start)).toBe(true);
    expect(got[8999].end).toBe(3600);
  });
});

describe("captionLines", () => {
  const w = (s: string): TimedWord[] => s.split(" ").map((text, i) => ({ text, start: i, end: i + 1 }));
  const show = (groups: TimedWord[][]) => groups.map((g) => g.map((x) => x.text).join(" "));

  it.each<[string, string, number, number, string[]]>([
    ["word limit", "a b c d e f g h i j", 7, 42, ["a b c d e f g", "h i j"]],
    ["character limit", "aaaa bbbb cccc dddd eeee", 7, 16, ["aaaa bbbb cccc", "dddd eeee"]],
    ["an exact fit stays on the line", "abcd efgh ij", 7, 9, ["abcd efgh", "ij"]],
    ["a sentence closes its line", "One. Two three? Four", 7, 42, ["One.", "Two three?", "Four"]],
    ["a closing quote after the stop still closes", "He said “no.” then left", 7, 42, ["He said “no.”", "then left"]],
    ["a word longer than the limit stands alone", "a supercalifragilistic b", 7, 10, ["a", "supercalifragilistic", "b"]],
    ["a long first word", "supercalifragilistic b c", 7, 10, ["supercalifragilistic", "b c"]],
    ["tall talk scene", "so this is how the whole thing works out", 3, 16, ["so this is", "how the whole", "thing works out"]],
    ["characters, not code units", "😀😀😀 😀😀😀 x", 7, 9, ["😀😀😀 😀😀😀 x"]],
  ])("%s", (_name, text, most, chars, want) => {
    expect(show(captionLines(w(text), most, chars))).toEqual(want);
  });

  it("returns the given word records, every one once and in order", () => {
    const list = w("one two three. four five six seven eight nine ten eleven");
    const groups = captionLines(list, 4, 20);
    expect(groups.flat()).toEqual(list);
    groups.flat().forEach((x, i) => expect(x).toBe(list[i]));
    expect(groups.every((g) => g.length > 0)).toBe(true);
    expect(captionLines([], 7, 42)).toEqual([]);
  });
});

describe("parseSpeakerLines", () => {
  it.each<[string, string, [string, string][]]>([
    ["no words", " \n\n ", []],
    ["no head is the narrator", "Hello there.", [["Narrator", "Hello there."]]],
    ["a head carries to the next paragraph", "HOST: Hello there.\n\nAnd welcome.", [["Host", "Hello there."], ["Host", "And welcome."]]],
    ["a direction alone is no line", "[smile]\n\nHi", [["Narrator", "Hi"]]],
    ["an empty head still changes the speaker", "HOST: [laughs]\n\nwelcome back", [["Host", "welcome back"]]],
    ["any capitals word is a head", "NOTE: check this", [["Note", "check this"]]],
    ["a mixed-case name is spoken text", "Dr. Smith: hi", [["Narrator", "Dr. Smith: hi"]]],
    ["capitals become title case", "JOHN SMITH: a\n\nO'BRIEN: b\n\nMARY-JANE: c\n\nNARRATOR: d", [["John Smith", "a"], ["O'brien", "b"], ["Mary-Jane", "c"], ["Narrator", "d"]]],
    ["role words in any case stay as written", "Host 2: a\n\nGuest star: b\n\nSpeaker: c\n\nNarrator one: d", [["Host 2", "a"], ["Guest star", "b"], ["Speaker", "c"], ["Narrator one", "d"]]],
    ["a role word must be whole", "Hosting: the gala", [["Narrator", "Hosting: the gala"]]],
    ["a head begins with a capital", "guest: hi", [["Narrator", "guest: hi"]]],
    ["a colon needs white space after it", "HOST:hi", [["Narrator", "HOST:hi"]]],
    ["a line break after the colon counts", "ANNA:\nhello", [["Anna", "hello"]]],
    ["23 characters is a name", "ABCDEFGHIJKLMNOPQRSTUVW: hi", [["Abcdefghijklmnopqrstuvw", "hi"]]],
    ["24 characters is not", "ABCDEFGHIJKLMNOPQRSTUVWX: hi", [["Narrator", "ABCDEFGHIJKLMNOPQRSTUVWX: hi"]]],
    ["one letter and a curly apostrophe", "A: x\n\nO’NEIL: y", [["A", "x"], ["O’neil", "y"]]],
    ["only the first colon heads", "ANNA: one: two", [["Anna", "one: two"]]],
    ["the name is trimmed", "HOST : hi", [["Host", "hi"]]],
    ["directions become spaces", "Hello[pause]world  [look up]  again", [["Narrator", "Hello world again"]]],
  ])("%s", (_name, body, want) => {
    expect(parseSpeakerLines(body).map((l) => [l.speaker, l.text])).toEqual(want);
  });

  it("lists speakers in order of first appearance", () => {
    const lines = parseSpeakerLines("GUEST: a\n\nHOST: b\n\nGUEST: c\n\nNARRATOR: d\n\nHost: e");
    expect(listSpeakers(lines)).toEqual(["Guest", "Host", "Narrator"]);
    expect(listSpeakers([])).toEqual([]);
  });
});

describe("timedSections", () => {
  const BODY = "HOST: one two three four five six seven eight\n\n[beat]\n\nGUEST: nine ten";

  it.each<[string, number, [number, number][]]>([
    ["120 words a minute", 120, [[0, 4], [4, 5]]],
    ["a pace under 60 is timed as 60", 40, [[0, 8], [8, 10]]],
    ["a pace that isn't a number is timed as 60", Number.NaN, [[0, 8], [8, 10]]],
  ])("%s", (_name, wpm, want) => {
    const got = timedSections(BODY, wpm);
    expect(got.map((s) => [s.start, s.end])).toEqual(want);
    expect(sectionsEnd(got)).toBe(want[want.length - 1][1]);
  });

  it("numbers sections and titles them with their first seven words", () => {
    expect(timedSections(BODY, 120)).toEqual([
      { index: 0, start: 0, end: 4, title: "one two three four five six seven…", text: "one two three four five six seven eight" },
      { index: 1, start: 4, end: 5, title: "nine ten", text: "nine ten" },
    ]);
  });

  it("gives nothing for a body without words", () => {
    expect(timedSections("[intro]\n\n  ", 150)).toEqual([]);
    expect(sectionsEnd([])).toBe(0);
  });

  it("times a long script back to back", () => {
    const body = Array.from({ length: 400 }, (_, i) => `${i % 2 ? "GUEST" : "HOST"}: ${"word ".repeat(25)}`).join("\n\n");
    const got = timedSections(body, 150);
    expect(got.length).toBe(400);
    expect(got.every((s, i) => s.index === i && (i === 0 ? s.start === 0 : s.start === got[i - 1].end))).toBe(true);
    expect(sectionsEnd(got)).toBeCloseTo(4000, 6);
  });
});

describe("tables and a new pack", () => {
  it("keeps the steps, transitions and formats in their order", () => {
    expect(packSteps.map((s) => `${s.id}:${s.label}`)).toEqual(["research:Research", "motion:Motion", "edit:Voice", "formats:Formats", "export:Export"]);
    expect(sceneTransitions.map((s) => `${s.id}:${s.label}`)).toEqual(["push:Push in", "slide:Slide up", "fade:Fade", "cut:Cut"]);
    expect(outputFormats.map((f) => `${f.folder}/${f.file}`)).toEqual([
      "01 YouTube/description + chapters.md",
      "02 Shorts/shorts.md",
      "03 Instagram/caption + carousel.md",
      "04 Blog/post.md",
      "05 LinkedIn/post.txt",
      "06 X thread/thread.txt",
      "07 Newsletter/email.md",
    ]);
  });

  it("makes a pack from a script at the given pace and time", () => {
    const script = { id: "s1", title: "Why prints fail", body: "HOST: Hi.", folder: "x", tags: ["t"], createdAt: 1, updatedAt: 2 };
    const pack = newContentPack(script, 150, "p1", 1_700_000_000_000);
    expect(pack).toEqual({
      id: "p1",
      scriptId: "s1",
      title: "Why prints fail",
      body: "HOST: Hi.",
      wpm: 150,
      step: "research",
      createdAt: 1_700_000_000_000,
      updatedAt: 1_700_000_000_000,
      query: "",
      facts: [],
      sourcesRead: 0,
      extras: [],
      transitions: {},
      engine: "hyperframes",
      outputs: { youtube: true, shorts: true, instagram: true, blog: true, linkedin: false, x: true, newsletter: false },
      drafts: {},
      brand: { name: "", accent: "#E8352B" },
      voices: {},
    });
    // Packs never share a brand record, so one pack's edit can't reach another.
    expect(newContentPack(script, 150, "p2", 1).brand).not.toBe(pack.brand);
  });
});

describe("source addresses", () => {
  it.each<[string, string]>([
    ["  https://WWW.Example.com/Path/?q=1#frag ", "https://example.com/Path?q=1"],
    ["http://example.com/", "http://example.com"],
    ["https://example.com", "https://example.com"],
    ["https://user:pw@example.com:8080/a//", "https://example.com/a"],
    ["https://www.www.example.com/", "https://www.example.com"],
    ["https://example.com?", "https://example.com"],
    ["HTTPS://news.example.org/a/b?x=1&y=2", "https://news.example.org/a/b?x=1&y=2"],
    ["javascript:alert(1)", ""],
    ["data:text/html,hi", ""],
    ["ftp://example.com/file", ""],
    ["example.com/page", ""],
    ["", ""],
  ])("normalises %j", (url, want) => {
    expect(normalizeSourceUrl(url)).toBe(want);
  });

  it.each<[string, string]>([
    ["https://www.bbc.co.uk/news", "bbc.co.uk"],
    ["https://news.bbc.co.uk", "bbc.co.uk"],
    ["https://a.b.example.com/x", "example.com"],
    ["https://Example.com", "example.com"],
    ["https://www.example.com", "example.com"],
    ["http://localhost:3000/", "localhost"],
    ["https://data.gov.au", "data.gov.au"],
    ["https://shop.x.com.au", "x.com.au"],
    ["https://my.site.org.uk", "site.org.uk"],
    ["https://a.co.com", "co.com"],
    ["https://a.b.edu", "b.edu"],
    ["https://uni.ac.jp", "uni.ac.jp"],
    ["not a url", ""],
  ])("the site of %j", (url, want) => {
    expect(siteOf(url)).toBe(want);
  });

  const src = (...urls: string[]): Source[] => urls.map((url) => ({ url, title: "", date: "" }));
  it.each<[string, Source[], number, string]>([
    ["three sites", src("https://a.com", "https://b.com", "https://c.org"), 3, "HIGH"],
    ["two sites", src("https://a.com/1", "https://b.com"), 2, "MEDIUM"],
    ["two pages of one site", src("https://www.a.com/1", "https://news.a.com/2"), 1, "LOW"],
    ["none", [], 0, "LOW"],
    ["addresses without a site don't count", src("javascript:x", "nonsense", "https://a.com"), 1, "LOW"],
  ])("confidence of %s", (_name, sources, sites, want) => {
    expect(siteCount(sources)).toBe(sites);
    expect(factConfidence(sources)).toBe(want);
  });
});

describe("factsFromAnswer", () => {
  const ids = () => {
    let n = 0;
    return () => `f${++n}`;
  };
  const searched = [
    "https://www.printlab.example.com/guide/",
    "https://forum.makers.co.uk/t/123",
    "https://printlab.example.com/guide",
    "https://stats.example.org/report?id=7",
  ];

  it("keeps facts whose sources were searched, with the searched address", () => {
    const raw: unknown[] = [
      {
        stat: "  9 in\n10 ",
        claim: "failed prints   trace back to the bed",
        kind: "statistic",
        section: 1,
        sources: [
          { url: "http://printlab.example.com/guide", title: "wrong scheme", date: "" },
          { url: " https://WWW.printlab.example.com/guide/#top ", title: "  PrintLab\tguide ", date: " Mar  2026 " },
          { url: "https://printlab.example.com/guide/", title: "again", date: "" },
          { url: "https://forum.makers.co.uk/t/123/", title: "", date: 2025 },
          { url: "https://made-up.example.net/", title: "never searched", date: "" },
          "https://stats.example.org/report?id=7",
          { title: "no address" },
        ],
      },
      { stat: "", claim: "no figure", sources: [{ url: searched[1] }] },
      { stat: "12%", claim: "   ", sources: [{ url: searched[1] }] },
      { stat: "40%", claim: "never searched", sources: [{ url: "https://elsewhere.example.com" }] },
      { stat: "3", claim: "no source list" },
      null,
      "a stray string",
      { stat: 7, claim: "figure not text", sources: [{ url: searched[1] }] },
      { stat: "1 in 3", claim: "of beds are warped", kind: "a very long kind of figure name", section: 9, sources: [{ url: "https://stats.example.org/report?id=7" }] },
    ];
    expect(factsFromAnswer(raw, searched, 3, ids())).toEqual<Fact[]>([
      {
        id: "f1",
        stat: "9 in 10",
        claim: "failed prints trace back to the bed",
        kind: "STATISTIC",
        section: 1,
        selected: false,
        sources: [
          // Two searched addresses normalise alike: the later one is kept.
          { url: "https://printlab.example.com/guide", title: "PrintLab guide", date: "Mar 2026" },
          { url: "https://forum.makers.co.uk/t/123", title: "makers.co.uk", date: "" },
        ],
      },
      {
        id: "f2",
        stat: "1 in 3",
        claim: "of beds are warped",
        kind: "A VERY LONG KIND OF FIGU",
        section: 2,
        selected: false,
        sources: [{ url: "https://stats.example.org/report?id=7", title: "example.org", date: "" }],
      },
    ]);
  });

  it.each<[string, unknown, number, number]>([
    ["past the end", 7, 3, 2],
    ["in range", 2, 3, 2],
    ["negative", -2, 3, 0],
    ["given as text", "1", 3, 0],
    ["not whole", 1.5, 3, 0],
    ["missing", undefined, 3, 0],
    ["no sections at all", 4, 0, 0],
  ])("a section %s", (_name, section, count, want) => {
    const raw = [{ stat: "5", claim: "c", section, sources: [{ url: searched[1] }] }];
    expect(factsFromAnswer(raw, searched, count, ids())[0].section).toBe(want);
  });

  it("keeps nothing when the answer isn't a list or nothing was searched", () => {
    const raw = [{ stat: "5", claim: "c", sources: [{ url: searched[1] }] }];
    expect(factsFromAnswer(raw, [], 3, ids())).toEqual([]);
    expect(factsFromAnswer("nonsense" as unknown as unknown[], searched, 3, ids())).toEqual([]);
    expect(factsFromAnswer(raw, ["javascript:alert(1)", "data:x"], 3, ids())).toEqual([]);
  });
});

describe("mergeFacts", () => {
  const fact = (id: string, stat: string, claim: string, urls: string[], more: Partial<Fact> = {}): Fact => ({
    id,
    stat,
    claim,
    kind: "FACT",
    sources: urls.map((url) => ({ url, title: url, date: "" })),
    selected: false,
    section: 0,
    ...more,
  });

  it("adds only new sources to a fact found again and appends new facts", () => {
    const claim = "of failed prints come from the first layer of the print";
    const old = [fact("a", "9 in 10", claim, ["https://a.com/x"], { selected: true, kind: "SURVEY", section: 2 })];
    const added = [
      // Same figure, same first 40 characters in another case, different tail.
      fact("n1", "9 IN 10", claim.slice(0, 40).toUpperCase() + " and more", ["https://www.a.com/x/", "https://b.com"], { section: 0 }),
      fact("n2", "2 min", "to level a bed", ["https://c.com"]),
      fact("n3", "2 Min", "To level a bed", ["https://c.com", "https://d.com"]),
      fact("n4", "9 in 10", "of something else entirely", ["https://e.com"]),
    ];
    const got = mergeFacts(old, added);
    expect(got.map((f) => [f.id, f.kind, f.section, f.selected, f.sources.map((s) => s.url)])).toEqual([
      ["a", "SURVEY", 2, true, ["https://a.com/x", "https://b.com"]],
      ["n2", "FACT", 0, false, ["https://c.com", "https://d.com"]],
      ["n4", "FACT", 0, false, ["https://e.com"]],
    ]);
    // The caller's lists are left as they were.
    expect(old[0].sources.length).toBe(1);
    expect(added[1].sources.length).toBe(1);
  });

  it("never repeats a source that one added fact lists twice", () => {
    const old = [fact("a", "1", "c", ["https://a.com"])];
    const got = mergeFacts(old, [fact("b", "1", "c", ["https://b.com", "https://www.b.com/"])]);
    expect(got[0].sources.map((s) => s.url)).toEqual(["https://a.com", "https://b.com"]);
  });
});

const section = (index: number, start: number, end: number, title = `S${index}`): TimedSection => ({ index, start, end, title, text: title });
const aFact = (id: string, sec: number, selected = true): Fact => ({
  id,
  stat: `${id}%`,
  claim: `claim ${id}`,
  kind: "FACT",
  sources: [],
  selected,
  section: sec,
});
const extra = (id: string, type: "title" | "orbit", sec: number, headline = ""): SceneExtra => ({ id, type, section: sec, headline, images: [] });
const spans = (scenes: Scene[]) => scenes.map((s) => [s.id, +s.start.toFixed(6), +s.end.toFixed(6)]);

describe("sceneTimeline", () => {
  it.each<[string, TimedSection[], Fact[], SceneExtra[], (string | number)[][]]>([
    ["a 10 s section with a title and a fact", [section(0, 0, 10)], [aFact("f", 0)], [extra("t", "title", 0)], [["extra:t", 0, 3.4], ["fact:f", 3.4, 8.5], ["talk:0", 8.5, 10]]],
    ["a 2 s section drops its fact", [section(0, 0, 2)], [aFact("f", 0)], [], [["talk:0", 0, 2]]],
    ["a 7.5 s section keeps the full fact", [section(0, 5, 12.5)], [aFact("f", 0)], [], [["fact:f", 5, 11], ["talk:0", 11, 12.5]]],
    ["a section under 1.5 s carries no graphics", [section(0, 0, 1.2)], [aFact("f", 0)], [extra("o", "orbit", 0)], [["talk:0", 0, 1.2]]],
    ["a long section keeps full weights", [section(0, 0, 30)], [aFact("f", 0)], [extra("o", "orbit", 0), extra("t", "title", 0)], [["extra:o", 0, 6], ["extra:t", 6, 10], ["fact:f", 10, 16], ["talk:0", 16, 30]]],
    ["no talk in 0.05 s or less", [section(0, 0, 0.05), section(1, 0.05, 0.11)], [], [], [["talk:1", 0.05, 0.11]]],
    ["unselected facts and other sections are left out", [section(0, 0, 3), section(1, 3, 20)], [aFact("x", 1, false), aFact("y", 1), aFact("z", 5)], [extra("t", "title", 1)], [["talk:0", 0, 3], ["extra:t", 3, 7], ["fact:y", 7, 13], ["talk:1", 13, 20]]],
    ["no sections", [], [aFact("f", 0)], [extra("t", "title", 0)], []],
  ])("%s", (_name, sections, facts, extras, want) => {
    expect(spans(sceneTimeline(sections, facts, extras))).toEqual(want);
  });

  it("names scenes, counts facts over the pack and applies chosen transitions", () => {
    const sections = [section(0, 0, 2, "Opening line…"), section(1, 2, 30, "Main part")];
    const facts = [aFact("a", 0), aFact("b", 1), aFact("c", 1)];
    const extras = [extra("t", "title", 1, "Big news"), extra("o", "orbit", 1), extra("e", "title", 0, "  ")];
    const scenes = sceneTimeline(sections, facts, extras, { "fact:c": "slide", "extra:o": "cut" });
    expect(scenes.map((s) => [s.id, s.type, s.name, s.short, s.section, s.transition])).toEqual([
      ["talk:0", "talk", "Opening line…", "1", 0, "cut"],
      ["extra:t", "title", "Title · Big news", "TITLE", 1, "push"],
      ["extra:o", "orbit", "Orbit · Main part", "ORBIT", 1, "cut"],
      ["fact:b", "fact", "Fact · b% claim b", "FACT 02", 1, "push"],
      ["fact:c", "fact", "Fact · c% claim c", "FACT 03", 1, "slide"],
      ["talk:1", "talk", "Main part", "2", 1, "cut"],
    ]);
    expect(scenes[1].extra).toBe(extras[0]);
    expect(scenes[3].fact).toBe(facts[1]);
    expect(motionScenes(scenes).map((s) => s.id)).toEqual(["extra:t", "extra:o", "fact:b", "fact:c"]);
  });

  it("covers every section of a long script without gaps", () => {
    const body = Array.from({ length: 300 }, (_, i) => `${i % 3 ? "GUEST" : "HOST"}: ${"word ".repeat(5 + (i % 40))}`).join("\n\n");
    const sections = timedSections(body, 150);
    const facts = Array.from({ length: 200 }, (_, i) => aFact(`f${i}`, (i * 7) % 300, i % 4 !== 0));
    const extras = Array.from({ length: 60 }, (_, i) => extra(`e${i}`, i % 2 ? "orbit" : "title", (i * 11) % 300));
    const scenes = sceneTimeline(sections, facts, extras);
    expect(scenes[0].start).toBe(0);
    expect(scenes[scenes.length - 1].end).toBeCloseTo(sectionsEnd(sections), 9);
    const bad = scenes.filter((s, i) => s.end <= s.start || (i > 0 && Math.abs(s.start - scenes[i - 1].end) > 1e-9 && s.start !== sections[s.section].start));
    expect(bad).toEqual([]);
    for (const sec of sections) {
      const own = scenes.filter((s) => s.section === sec.index);
      const graphics = own.filter((s) => s.type !== "talk");
      expect(own[own.length - 1].end).toBeCloseTo(sec.end, 9);
      if (graphics.length) expect(sec.end - graphics[graphics.length - 1].end).toBeGreaterThanOrEqual(1.5 - 1e-9);
    }
  });
});

describe("folder names", () => {
  const oldTz = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Europe/London";
  });
  afterAll(() => {
    process.env.TZ = oldTz;
  });

  it.each<[string, string, number, string]>([
    ["plain", "My first pack", 48, "My first pack"],
    ["accents and ligatures", "Café ﬁve Ŝtar", 48, "Cafe five Star"],
    ["characters no file name takes", 'a<b>c:d/e\\f|g?h*i"j\u0001k', 48, "a b c d e f g h i j k"],
    ["white space runs", "  a \t\n b  ", 48, "a b"],
    ["trailing dots go", "Wait for it...", 48, "Wait for it"],
    ["dots and spaces left by the cut go", "abcdefgh. . ijk", 11, "abcdefgh"],
    ["cut to the most", "x".repeat(60), 48, "x".repeat(48)],
    ["nothing usable", '<>:"/\\|?*', 48, ""],
  ])("cleans %s", (_name, text, max, want) => {
    expect(cleanFolderName(text, max)).toBe(want);
  });

  it.each<[string, string, number, string]>([
    ["winter date", "Why prints fail", Date.UTC(2026, 0, 31, 23, 30), "2026-01-31 Why prints fail"],
    ["summer time moves the date", "Why prints fail", Date.UTC(2026, 5, 30, 23, 30), "2026-07-01 Why prints fail"],
    ["an unusable title", "???", Date.UTC(2026, 2, 3, 12), "2026-03-03 Untitled"],
    ["a title ending in dots", "Is it worth it...", Date.UTC(2026, 2, 3, 12), "2026-03-03 Is it worth it"],
    ["a long title", "A".repeat(30) + " " + "B".repeat(30), Date.UTC(2026, 2, 3, 12), `2026-03-03 ${"A".repeat(30)} ${"B".repeat(17)}`],
  ])("pack folder: %s", (_name, title, at, want) => {
    expect(packFolderName(title, at)).toBe(want);
  });

  const scene = (type: Scene["type"], more: Partial<Scene>): Scene => ({
    id: "x",
    type,
    name: "",
    short: "",
    section: 0,
    transition: "cut",
    start: 0,
    end: 1,
    ...more,
  });
  it.each<[string, Scene, number, string]>([
    ["a fact with a percentage", scene("fact", { fact: aFact("q", 0) }), 1, "01 fact q percent"],
    ["the figure 42%", scene("fact", { fact: { ...aFact("q", 0), stat: "42%" } }), 1, "01 fact 42 percent"],
    ["a title", scene("title", { extra: extra("t", "title", 0, "Why it fails: part 2!") }), 12, "12 title Why it fails part 2"],
    ["an orbit with accents", scene("orbit", { extra: extra("o", "orbit", 0, "Crème brûlée — £5") }), 3, "03 orbit Creme brulee 5"],
    ["kept punctuation", scene("title", { extra: extra("t", "title", 0, "v1.2_final-cut") }), 4, "04 title v1.2_final-cut"],
    ["a long headline", scene("title", { extra: extra("t", "title", 0, "word ".repeat(20)) }), 5, "05 title word word word word word w"],
    ["a fact with a dollar figure", scene("fact", { fact: { ...aFact("q", 0), stat: "$3.5bn" } }), 100, "100 fact 3.5bn"],
  ])("scene folder: %s", (_name, s, n, want) => {
    expect(sceneFolderName(s, n)).toBe(want);
  });
});

describe("pack texts", () => {
  const BODY = [
    "HOST: Most 3D prints fail for one boring reason. [beat] It's the first layer.",
    "GUEST: Really? I always blamed the filament.",
    "HOST: Bed levelling fixes nine in ten failed prints, and it takes two minutes.",
  ].join("\n\n");
  const source = (url: string, title: string, date = ""): Source => ({ url, title, date });
  const pack: ContentPack = {
    ...newContentPack({ id: "s", title: "Why prints fail", body: BODY }, 150, "p", 0),
    facts: [
      {
        ...aFact("a", 2),
        stat: "9 in 10",
        claim: "failed prints trace back to an unlevelled bed",
        sources: [
          source("https://www.printlab.example.com/guide/", "PrintLab [guide](https://evil.example)", "Mar 2026"),
          source("https://forum.makers.co.uk/t/123", "Makers forum"),
          source("https://news.makers.co.uk/bed(level)", "Makers news", "2025"),
        ],
      },
      { ...aFact("b", 0, false), sources: [source("https://x.com", "X")] },
      { ...aFact("c", 2), stat: "2 min", claim: "to level a bed by hand", sources: [source("javascript:alert(1)", "Sneaky [click]"), source("https://a.com", "A")] },
    ],
  };

  it("writes sources.md with escaped model text and only web links", () => {
    expect(sourcesMarkdown(pack)).toBe(expected("sources.md"));
    expect(sourcesMarkdown({ ...pack, facts: pack.facts.map((f) => ({ ...f, selected: false })) })).toBe(expected("sources-none.md"));
  });

  it("heads both files with the script's title as written", () => {
    const titled = { ...pack, title: "Top 5 [2026] picks" };
    expect(sourcesMarkdown(titled).split("\n")[0]).toBe("# Sources for “Top 5 [2026] picks”");
    expect(postingMarkdown(titled, [], 0).split("\n")[0]).toBe("# Posting checklist: Top 5 [2026] picks");
  });

  it("writes POSTING.md in table order with the script length", () => {
    expect(postingMarkdown(pack, ["x", "youtube", "blog"], 3)).toBe(expected("POSTING.md"));
    const bare = { ...newContentPack({ id: "s", title: "Empty", body: "[intro]" }, 40, "p", 0) };
    expect(postingMarkdown(bare, [], 1)).toBe(expected("POSTING-bare.md"));
  });

  it("writes one chapter line per section", () => {
    expect(chaptersText(timedSections(BODY, 150))).toBe(expected("chapters.txt"));
    expect(chaptersText([section(0, 0, 60, "Hello…"), section(1, 75.5, 80, "Ends in dots..."), section(2, 3725, 3800, "Late…")])).toBe(
      "0:00 Hello\n1:16 Ends in dots...\n62:05 Late",
    );
    expect(chaptersText([])).toBe("");
  });
});

describe("narration timing", () => {
  const sections = [section(0, 0, 4), section(1, 4, 6), section(2, 6, 9)];
  const lines = [
    { start: 0.3, end: 3.5 },
    { start: 4.1, end: 5.0 },
    { start: 5.6, end: 8.2 },
  ];

  it("moves sections onto the measured lines, each owning the pause after it", () => {
    expect(measuredSections(sections, lines)?.map((s) => [s.index, s.start, s.end, s.title])).toEqual([
      [0, 0, 4.1, "S0"],
      [1, 4.1, 5.6, "S1"],
      [2, 5.6, 8.6, "S2"],
    ]);
    expect(measuredSections(sections, lines, 1)?.[2].end).toBe(9.2);
  });

  it.each<[string, TimedSection[], { start: number; end: number }[] | undefined]>([
    ["no sections", [], []],
    ["fewer lines than sections", sections, lines.slice(0, 2)],
    ["more lines than sections", sections.slice(0, 2), lines],
    ["no measured lines", sections, undefined],
  ])("gives nothing for %s", (_name, secs, times) => {
    expect(measuredSections(secs, times)).toBeNull();
  });

  const BODY = "HOST: Welcome back to the workshop. Today we fix beds.\n\nGUEST: Finally, a video about levelling!";
  const base = newContentPack({ id: "s", title: "T", body: BODY }, 150, "p", 0);

  it("gives talk scenes their words in scene time", () => {
    const times = [
      { start: 0.5, end: 14.5 },
      { start: 15, end: 18 },
    ];
    const pack = { ...base, facts: [aFact("f", 0)] };
    const scenes = narratedScenes(pack, times)!;
    expect(spans(scenes)).toEqual([["fact:f", 0, 6], ["talk:0", 6, 15], ["talk:1", 15, 18.4]]);
    const spoken = wordTimesByWeight("Welcome back to the workshop. Today we fix beds.", 0.5, 14.5);
    // The fact covers the opening words; only those from 0.05 s before the talk scene on are shown.
    const shown = spoken.filter((w) => w.start >= 5.95);
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.length).toBeLessThan(spoken.length);
    expect(scenes[1].words).toEqual(shown.map((w) => ({ text: w.text, start: Math.max(0, w.start - 6), end: w.end - 6 })));
    expect(scenes[2].words?.map((w) => w.text)).toEqual(["Finally,", "a", "video", "about", "levelling!"]);
    expect(scenes[2].words?.[0]).toEqual({ text: "Finally,", start: 0, end: expect.any(Number) });
    expect(scenes[0].words).toBeUndefined();
  });

  it("gives a word at least 0.05 s of its scene", () => {
    // A one-word line measured far shorter than anything a voice could say.
    const pack = { ...newContentPack({ id: "s", title: "T", body: "Hi.\n\nThere." }, 150, "p", 0) };
    const scenes = narratedScenes(pack, [
      { start: 0, end: 1 },
      { start: 0.98, end: 1.0 },
    ])!;
    expect(scenes.map((s) => s.id)).toEqual(["talk:0", "talk:1"]);
    expect(scenes[1].start).toBe(0.98);
    expect(scenes[1].words).toEqual([{ text: "There.", start: 0, end: 0.05 }]);
  });

  it("gives nothing when the script changed after the narration", () => {
    expect(narratedScenes(base, [{ start: 0, end: 3 }])).toBeNull();
    expect(narratedScenes(base, undefined)).toBeNull();
  });
});
