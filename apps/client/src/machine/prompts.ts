// What the assistant says to Claude: the system texts, the two save tools with their
// schemas, and the templates of the seven written posts.
import { chaptersText, timedSections, type ContentPack, type OutputFormatId } from "../packs/model";
import type { SaveTool } from "./claudeSettings";

/** "Today is 11 December 2026." */
export function dateLine(now: number): string {
  return "Today is " + new Date(now).toLocaleDateString("en-GB", { day: "numeric", month: "long", year: "numeric" }) + ".";
}

// ---- tools -------------------------------------------------------------------

function object(properties: Record<string, unknown>): Record<string, unknown> {
  return { type: "object", properties, required: Object.keys(properties), additionalProperties: false };
}

function described(type: string, description: string): Record<string, unknown> {
  return { type, description };
}

export const SAVE_FACTS_TOOL: SaveTool = {
  name: "save_facts",
  description: "Save the verified facts. Call this once, after searching, with every fact you verified (or an empty list).",
  strict: true,
  eager_input_streaming: true,
  input_schema: object({
    facts: {
      type: "array",
      items: object({
        stat: described("string", 'The headline figure as shown on screen, e.g. "68%".'),
        claim: described("string", "The rest of the sentence, under 12 words, no figures."),
        kind: described("string", "SURVEY, BENCHMARK, STUDY, PRICE, OFFICIAL DATA, MEASURED or POLL."),
        section: described("integer", "Number of the script section this supports."),
        sources: {
          type: "array",
          items: object({
            url: described("string", "Exact address of a search result that states the figure."),
            title: described("string", 'Short name of the source, e.g. "MakerHub 2026 survey".'),
            date: described("string", 'Publication date as "Mar 2026", or "" if the page shows none.'),
          }),
        },
      }),
    },
  }),
};

const findingSource = object({
  url: described("string", "Exact address of a search result that shows this."),
  title: described("string", "Short name of the page or channel."),
  date: described("string", 'Date as "Mar 2026", or "" if the page shows none.'),
});

export const SAVE_FINDINGS_TOOL: SaveTool = {
  name: "save_findings",
  description: "Save what the research found. Call this once, after searching.",
  strict: true,
  eager_input_streaming: true,
  input_schema: object({
    trends: {
      type: "array",
      description: "What is working or being talked about in this niche right now.",
      items: object({
        finding: described("string", "One sentence: what you observed, with the specifics (titles, numbers shown on the page)."),
        sources: { type: "array", items: findingSource },
      }),
    },
    ideas: {
      type: "array",
      description: "Content ideas for this creator that follow from the findings.",
      items: object({
        title: described("string", "A working title, under 60 characters."),
        angle: described("string", "One sentence: what this piece says and why this creator is the one to say it."),
        why: described("string", "One sentence: the evidence it will land now, tied to a finding."),
        format: { type: "string", enum: ["video", "short", "podcast"] },
        sources: { type: "array", items: findingSource },
      }),
    },
  }),
};

// ---- system texts --------------------------------------------------------------

export const TREND_SYSTEM = `You are a content strategist researching one creator's niche with web search, to find what is working right now and turn it into ideas they can make.

How to research:
- Find what the other channels in the space published recently, and which of their pieces get the most attention. Search for those channels by name, and for the niche's topics on YouTube, TikTok, Instagram, Reddit, forums and news.
- Find what the audience is asking: recurring questions, complaints and "is it worth it" threads.
- Find anything new this month: releases, changes, controversies.

Rules:
- A finding is something you saw on a page the search returned.
- Quote the specifics: the title, the view count or upvotes if the page shows them, the date.
- Never guess a number, and never call a video viral without a figure on the page.
- Every finding needs the exact address of its search result.
- You can only see public pages that a search engine shows, so never imply private analytics or anything behind a login.
- Ideas must follow from the findings and fit the creator's niche, audience, tone and goals, and be specific enough to start writing.
- Never copy a competitor's title: find the angle they missed.
- Respect what the creator has told you and how their past pieces did, and never repeat anything already planned or made.
- Aim for 5 to 8 findings and 8 to 12 ideas, across formats where it makes sense.

When you have finished searching, call save_findings once.`;

export const SCRIPT_SYSTEM = `You write scripts that a creator reads aloud from a teleprompter (or that an AI voice reads for them), in the creator's own voice.

Format, exactly:
- Plain text. Short paragraphs separated by a blank line; each paragraph is one beat the presenter can deliver in a breath or two.
- Write for the ear: short sentences and contractions. No bullet points, headings, emoji or markdown. Spell out anything awkward to say.
- Stage directions go in [square brackets] inside the text, sparingly: [hold up the part], [pause], [camera 2]. They are not read aloud.
- Hook the viewer in the first two sentences. Never open with "hey guys, welcome back" or anything like it.
- End with one clear next step.

Truthfulness:
- Never invent statistics, studies, prices, quotes or personal stories.
- Where a line needs a number you don't have, write it without the number: the creator can add researched facts afterwards.
- Never give the creator experiences they haven't told you about. Write [add your own story here] where a personal example belongs.

Follow what the creator has told you and what their past results show. Reply with the script only: no title line, no notes.`;

export const PODCAST_RULE =
  "This is a podcast episode for two voices. Start every paragraph with the speaker's label in capitals and a colon, HOST: or GUEST:. Keep the turns short and conversational: they respond to each other, ask questions, and interrupt now and then. The HOST opens and closes the episode. Both are presenters of this show: never present the GUEST as an actual, named person or as an expert, and invent no credentials or anecdotes for either.";

export const FACT_SYSTEM = `You research facts for a video creator, using web search. What you find goes on screen as "fact scenes", so accuracy matters more than volume.

Rules:
- Search the web for every fact.
- Report only figures you actually found on a page the search returned. Never estimate, round differently from the source, or recall a number from memory.
- Every fact needs the exact address of at least one search result that states it. When several independent sites state the figure, list each of them: agreement across sites is how the creator judges confidence.
- Prefer primary sources (the survey, study, benchmark, official statistics, manufacturer or retailer page) and recent figures, with the publication date when the page shows one.
- A fact is one headline figure plus the rest of the sentence. "stat" is the figure exactly as it should appear on screen ("68%", "2.1×", "£40", "14 min"). "claim" completes it in plain words, under 12 words, with no figure of its own.
- "kind" is one or two words from SURVEY, BENCHMARK, STUDY, PRICE, OFFICIAL DATA, MEASURED, POLL.
- "section" is the number of the script section the fact best supports.
- Skip anything you could not verify. Fewer solid facts beat many shaky ones. If nothing checks out, save an empty list.

When you have finished searching, call save_facts once with everything you verified.`;

export const FORMATS_SYSTEM = `You turn a creator's video script into written content for other platforms, in the creator's own voice.

Rules:
- Use only the script and the sourced facts supplied. Never add a statistic, quote, name, price or claim that isn't there.
- Keep a sourced fact's figure exactly as given, and link its source wherever the format allows links (Markdown).
- Keep the creator's tone, vocabulary and spelling (British or American, whichever the script uses). Sound like a person, not a brand.
- Never include stage directions in [square brackets].
- Write [LINK] wherever the finished video's address is needed. Never invent an address.
- Reply with the finished content only: no preamble, no notes about what you did, no code fences.`;

// ---- post templates -------------------------------------------------------------

type Template = (pack: ContentPack) => string;

export const FORMAT_TEMPLATES: Record<OutputFormatId, Template> = {
  youtube: (pack) =>
    [
      "Write a YouTube description in Markdown, with these sections in this order.",
      "",
      "## Title options",
      "Three titles under 60 characters, each from a different angle. No clickbait the video doesn't deliver.",
      "",
      "## Description",
      'Two short paragraphs. The first two lines must work on their own, since viewers see only those before "Show more".',
      "",
      "## Chapters",
      "Use exactly these timestamps, one chapter a line, tidying each label to 2–5 words:",
      chaptersText(timedSections(pack.body, pack.wpm)),
      "",
      "## Sources",
      "A list of links to the sourced facts you used. Leave this section out when you used none.",
      "",
      "## Tags",
      "10 to 15 comma-separated search phrases.",
    ].join("\n"),
  shorts: () =>
    [
      "Pick the three strongest standalone moments of the script for vertical shorts (under 60 seconds, about 130 words each). Write each in Markdown as:",
      "## Short 1: <working title>",
      "**Hook (first 2 seconds):** the opening line.",
      "**Script:** lines lightly trimmed from the script, making sense on their own.",
      "**On-screen text:** 3 to 5 short captions.",
      "**Caption:** one or two sentences plus 3 to 5 hashtags.",
    ].join("\n"),
  instagram: () =>
    [
      "Write for Instagram, in Markdown, with these two sections.",
      "",
      "## Feed caption",
      "A hook line, then 3 to 5 short lines, a question inviting comments, and 8 to 12 hashtags.",
      "",
      "## Carousel",
      '6 to 8 slides, each as "Slide N" with a headline of at most 8 words and one supporting line. Slide 1 is the hook; the last slide says what to do next. Use sourced facts as slides where they fit.',
    ].join("\n"),
  blog: () =>
    [
      "Rewrite the script as a blog post in Markdown, for reading: an H1 title, a two-sentence introduction, H2 sections, short paragraphs and a closing section.",
      "700 to 1,100 words, unless the script is shorter. Link each sourced fact where you use it.",
      "Under the title, put the line *Watch the video: [LINK]*",
      'End with a line of three hyphens, then "SEO title:" (under 60 characters) and "Meta description:" (under 155 characters).',
    ].join("\n"),
  linkedin: () =>
    'Write one LinkedIn post as plain text: a first line that earns the "see more" click, short single-line paragraphs, one concrete takeaway and a closing question. Under 1,300 characters. At most three hashtags, at the end. Put [LINK] alone on the last line.',
  x: () =>
    'Write a thread for X / Threads as plain text: 6 to 9 posts, each under 270 characters, numbered "1/", "2/" and so on, with a blank line between posts. Post 1 is the hook and stands alone. One idea per post. The last post points to the video with [LINK].',
  newsletter: (pack) => {
    const name = (pack.brand?.name ?? "").trim();
    return (
      'Write a short newsletter email in Markdown: a "Subject:" line (under 50 characters), a "Preview:" line (under 90 characters), then a personal opening line, the one idea worth the reader\'s time in 2 or 3 short paragraphs, and the link line "Watch it here: [LINK]". Under 220 words.' +
      (name ? ` Sign it with the creator's name, ${name}.` : "")
    );
  },
};
