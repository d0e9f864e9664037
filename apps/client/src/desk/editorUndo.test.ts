import { describe, expect, it } from "vitest";
import { emptyHistory, followArrived, recordEdit, redoEdit, undoEdit, type EditHistory } from "./editorUndo";

/** Types each of `steps` (whole texts, the user's "u:" or arrived "a:"), then undoes `undos` times. */
function play(start: string, steps: string[], undos: number): string {
  let h: EditHistory = emptyHistory();
  let text = start;
  for (const step of steps) {
    const next = step.slice(2);
    h = step.startsWith("u:") ? recordEdit(h, text, next) : followArrived(h, text, next);
    text = next;
  }
  for (let i = 0; i < undos; i++) {
    const back = undoEdit(h, text);
    if (!back) break;
    h = back.history;
    text = back.text;
  }
  return text;
}

describe("the user's own undo", () => {
  it.each([
    ["typing at the end is taken back as one edit", "One.", ["u:One. T", "u:One. Tw", "u:One. Two."], 1, "One."],
    ["deleting back is put back as one edit", "One. Two.", ["u:One. Two", "u:One. Tw", "u:One. T"], 1, "One. Two."],
    ["words that arrived after the typing stay", "One.", ["u:One. Mine.", "a:One. Mine. Theirs."], 1, "One. Theirs."],
    ["words that arrived before an older edit move it along", "A. B.", ["u:A. x B.", "u:A. x B. y", "a:Q. A. x B. y"], 2, "Q. A. B."],
    ["an edit the arrived words replaced can't be taken back, nor one older", "A. B.", ["u:A. x B.", "u:A. x B. y", "a:Z. y"], 5, "Z."],
    ["typing elsewhere is an edit of its own", "A. B.", ["u:A. B. c", "u:d A. B. c"], 1, "A. B. c"],
    ["nothing typed: nothing taken back", "A.", ["a:A. B."], 3, "A. B."],
  ])("%s", (_name, start, steps, undos, want) => {
    expect(play(start, steps, undos)).toBe(want);
  });

  it("makes an edit taken back again, at its place among words that arrived", () => {
    let h = recordEdit(emptyHistory(), "One.", "One. Mine.");
    const back = undoEdit(h, "One. Mine.")!;
    expect(back).toMatchObject({ text: "One.", caret: 4 });
    h = back.history;
    expect(redoEdit(h, "One.")).toMatchObject({ text: "One. Mine.", caret: 10 });
    // Something else arrived: what was taken back stays taken back.
    h = followArrived(h, "One.", "Zero. One.");
    expect(redoEdit(h, "Zero. One.")).toBeNull();
  });

  it("puts a letter typed into a run of the same letters where the caret is", () => {
    const h = recordEdit(emptyHistory(), "aa", "aaa", 1);
    expect(undoEdit(h, "aaa")).toMatchObject({ text: "aa", caret: 0 });
  });
});
