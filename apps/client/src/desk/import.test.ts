// @vitest-environment jsdom
import { File as NodeFile } from "node:buffer";
import { describe, expect, it } from "vitest";
import { makeDocx } from "./docx.testkit";
import { FILE_TOO_BIG, UNSUPPORTED_FILE, htmlToScriptText, importScriptFile, normalizeText, splitTitle } from "./import";

describe("normalizeText", () => {
  it.each([
    ["Windows line ends, trailing blanks, four blank lines", "One  \r\nline two\t\r\n\r\n\r\n\r\n\r\nTwo", "One\nline two\n\nTwo"],
    ["lone carriage returns", "a\rb\r\r\rc", "a\nb\n\nc"],
    ["no-break spaces", "a\u00a0b\u00a0\nc", "a b\nc"],
    ["a line of blanks between blank lines", "a\n\n \n\nb", "a\n\nb"],
    ["outer white space", "  \n\nHello [pause] there\n\n  ", "Hello [pause] there"],
  ])("%s", (_n, input, out) => {
    expect(normalizeText(input)).toBe(out);
  });
});

describe("splitTitle", () => {
  const long = "x".repeat(91);
  it.each([
    ["short first line and a blank line", "My title\n\nBody one.\n\nBody two.", { title: "My title", body: "Body one.\n\nBody two." }],
    ["first line trimmed", "  Spaced  \n  \nBody", { title: "Spaced", body: "Body" }],
    ["90 characters still a title", "y".repeat(90) + "\n\nBody", { title: "y".repeat(90), body: "Body" }],
    ["91 characters is not", long + "\n\nBody", { title: "file", body: long + "\n\nBody" }],
    ["a direction first is not", "[smile] Hi\n\nBody", { title: "file", body: "[smile] Hi\n\nBody" }],
    ["no blank second line", "One\nTwo", { title: "file", body: "One\nTwo" }],
    ["a single line", "Only line", { title: "file", body: "Only line" }],
    ["a Markdown heading keeps its #", "# Heading\n\nText", { title: "# Heading", body: "Text" }],
  ])("%s", (_n, text, want) => {
    expect(splitTitle(text, "file")).toEqual(want);
  });
});

describe("htmlToScriptText", () => {
  it.each([
    ["one paragraph per list item", "<ul><li>First  item</li><li>Second\n item</li></ul>", "First item\n\nSecond item"],
    ["a line break inside a paragraph joins the words", "<p>one<br>two</p><p>three</p>", "onetwo\n\nthree"],
    ["body text alone is split at blank lines", "Hello there\n\n  \nSecond [pause] bit\nsame paragraph", "Hello there\n\nSecond [pause] bit\nsame paragraph"],
    ["headings, quotes and nested blocks", "<h1>Title</h1><div><p>A</p><p></p><blockquote>B</blockquote></div>", "Title\n\nA\n\nB"],
    ["text beside block children is not taken", "<div>loose<p>kept</p></div>", "kept"],
    [
      "a Google Docs wrapper",
      '<meta charset="utf-8"><b style="font-weight:normal;" id="docs-internal-guid-1"><p dir="ltr"><span>Hi [smile]\u00a0there</span></p><br><p dir="ltr"><span>Next</span></p></b>',
      "Hi [smile] there\n\nNext",
    ],
  ])("%s", (_n, html, want) => {
    expect(htmlToScriptText(html)).toBe(want);
  });

  it("never runs or loads anything in the pasted markup", () => {
    (window as unknown as { pwned?: boolean }).pwned = false;
    const out = htmlToScriptText('<p>safe</p><img src="x" onerror="window.pwned=true"><script>window.pwned=true</script>');
    expect(out).toBe("safe");
    expect((window as unknown as { pwned?: boolean }).pwned).toBe(false);
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("importScriptFile", () => {
  // jsdom's File cannot be read; Node's can, as a browser's can.
  const file = (parts: (string | Uint8Array)[], name: string, type = "") => new NodeFile(parts, name, { type }) as unknown as File;

  it.each([
    ["text with a title", file(["Intro\r\n\r\nHello [pause] world.  \r\n\r\n\r\n\r\nBye"], "talk.txt"), { title: "Intro", body: "Hello [pause] world.\n\nBye" }],
    ["one line takes the file name", file(["Just this."], "notes.final.TXT"), { title: "notes.final", body: "Just this." }],
    ["Markdown as plain text", file(["# Big idea\n\n**Bold** words"], "idea.md"), { title: "# Big idea", body: "**Bold** words" }],
    ["a text type without a known ending", file(["one line"], "clip", "text/plain"), { title: "clip", body: "one line" }],
  ])("%s", async (_n, f, want) => {
    expect(await importScriptFile(f)).toEqual(want);
  });

  it("reads a real word-processor document", async () => {
    const bytes = makeDocx(["My document", "First [pause] paragraph.", "Second & last."]);
    const result = await importScriptFile(file([new Uint8Array(bytes)], "Pitch.DOCX"));
    expect(result).toEqual({ title: "My document", body: "First [pause] paragraph.\n\nSecond & last." });
  });

  it("passes on the reader's own failure for a broken document", async () => {
    await expect(importScriptFile(file(["not a zip"], "bad.docx"))).rejects.toThrow(/\S/);
  });

  it("refuses other kinds and files over 20 MB before reading them", async () => {
    await expect(importScriptFile(file([new Uint8Array([137, 80, 78, 71])], "photo.png", "image/png"))).rejects.toThrow(UNSUPPORTED_FILE);
    const big = file(["x"], "huge.txt");
    Object.defineProperty(big, "size", { value: 20 * 1024 * 1024 + 1 });
    let read = false;
    big.text = async () => {
      read = true;
      return "";
    };
    await expect(importScriptFile(big)).rejects.toThrow(FILE_TOO_BIG);
    expect(read).toBe(false);
  });
});
