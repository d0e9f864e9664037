// Turns files and pasted text into script text: paragraphs separated by blank
// lines, directions left as they were typed.

export const BLOCK_SELECTOR = "p,h1,h2,h3,h4,h5,h6,li,blockquote,pre,div";

export const UNSUPPORTED_FILE = "Norvela can import .txt and .docx files.";
export const MAX_IMPORT_BYTES = 20 * 1024 * 1024;
export const FILE_TOO_BIG = "That file is over 20 MB, too big to import. Norvela can import script files of up to 20 MB.";

export interface ImportResult {
  title: string;
  body: string;
}

export function normalizeText(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/\u00a0/g, " ")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export function splitTitle(text: string, fallbackTitle: string): ImportResult {
  const lines = text.split("\n");
  const first = lines[0].trim();
  if (first && Array.from(first).length <= 90 && !first.startsWith("[") && lines.length > 1 && lines[1].trim() === "") {
    return { title: first, body: lines.slice(2).join("\n").trim() };
  }
  return { title: fallbackTitle, body: text };
}

/** Pasted markup to paragraphs. The markup is parsed into a detached document, never into the page. */
export function htmlToScriptText(markup: string): string {
  const doc = new DOMParser().parseFromString(markup, "text/html");
  // Style sheets and scripts carry no words of the document.
  for (const el of Array.from(doc.querySelectorAll("script,style,template"))) el.remove();
  const body = doc.body;
  const out: string[] = [];
  const visit = (el: Element) => {
    if (el !== body && el.matches(BLOCK_SELECTOR) && !el.querySelector(BLOCK_SELECTOR)) {
      out.push((el.textContent ?? "").replace(/\s+/g, " ").trim());
      return;
    }
    if (el === body && !el.querySelector(BLOCK_SELECTOR)) {
      for (const piece of (el.textContent ?? "").split(/\n\s*\n/)) out.push(piece.trim());
      return;
    }
    for (const child of Array.from(el.children)) visit(child);
  };
  if (body) visit(body);
  return normalizeText(out.filter((p) => p !== "").join("\n\n"));
}

interface DocumentExtractor {
  extractRawText(input: { arrayBuffer: ArrayBuffer; buffer: Uint8Array }): Promise<{ value: string }>;
}

let extractor: Promise<DocumentExtractor> | null = null;

// Loaded on the first document import only; a failed load is forgotten so the next import retries.
function loadExtractor(): Promise<DocumentExtractor> {
  if (!extractor) {
    extractor = import("mammoth").then(
      (m) => ((m as { default?: DocumentExtractor }).default ?? m) as DocumentExtractor,
      (error) => {
        extractor = null;
        throw error;
      },
    );
  }
  return extractor;
}

function fileKind(file: File): "docx" | "text" | null {
  const name = file.name.toLowerCase();
  if (name.endsWith(".docx")) return "docx";
  if (name.endsWith(".txt") || name.endsWith(".md") || name.endsWith(".text")) return "text";
  if ((file.type || "").startsWith("text/")) return "text";
  return null;
}

export async function importScriptFile(file: File): Promise<ImportResult> {
  const dot = file.name.lastIndexOf(".");
  const fallback = (dot >= 0 ? file.name.slice(0, dot) : file.name) || "Untitled script";
  const kind = fileKind(file);
  if (!kind) throw new Error(UNSUPPORTED_FILE);
  // Checked before anything is read, so a huge file never reaches memory.
  if (file.size > MAX_IMPORT_BYTES) throw new Error(FILE_TOO_BIG);
  let text: string;
  if (kind === "docx") {
    const mammoth = await loadExtractor();
    const bytes = await file.arrayBuffer();
    // The browser build reads `arrayBuffer`, the Node build (tests) `buffer`.
    const result = await mammoth.extractRawText({ arrayBuffer: bytes, buffer: new Uint8Array(bytes) });
    text = result.value;
  } else {
    text = await file.text();
  }
  return splitTitle(normalizeText(text), fallback);
}
