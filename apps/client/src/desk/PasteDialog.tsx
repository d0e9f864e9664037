// The paste dialogs, fetched when one is first opened: the library paints without them.
import { useState } from "react";
import { DeskModal } from "./DeskModal";
import { htmlToScriptText, normalizeText, splitTitle } from "./import";
import { UNTITLED } from "./store";

export type PasteKind = "gdocs" | "plain";

const PASTE_TEXT: Record<PasteKind, { label: string; hint: string }> = {
  gdocs: {
    label: "Paste from Google Docs",
    hint: "Copy the document and paste it below. Paragraphs and [directions] are kept.",
  },
  plain: { label: "Paste plain text", hint: "Paste your script. Blank lines become paragraph markers." },
};

export function PasteDialog({
  kind,
  onClose,
  onImport,
}: {
  kind: PasteKind;
  onClose: () => void;
  onImport: (title: string, body: string) => void;
}) {
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const { label, hint } = PASTE_TEXT[kind];

  const submit = () => {
    const normal = normalizeText(text);
    if (!normal) return;
    const given = title.trim();
    if (given) onImport(given, normal);
    else {
      const split = splitTitle(normal, UNTITLED);
      onImport(split.title, split.body);
    }
  };

  return (
    <DeskModal onClose={onClose} width={640} label={label}>
      <div className="dk-modal-head">
        <h2>{label}</h2>
        <button type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
          Close
        </button>
      </div>
      <p className="dk-modal-hint">{hint}</p>
      <input
        className="dk-input"
        placeholder="Title (optional)"
        aria-label="Title (optional)"
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <textarea
        className="dk-input dk-paste-area"
        placeholder="Paste here"
        aria-label="Paste here"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onPaste={(e) => {
          if (kind !== "gdocs") return;
          const html = e.clipboardData?.getData("text/html");
          if (!html) return;
          e.preventDefault();
          setText(htmlToScriptText(html));
        }}
      />
      <div className="dk-modal-actions">
        <button type="button" className="btn btn-ghost" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" disabled={text.trim() === ""} onClick={submit}>
          Import script
        </button>
      </div>
    </DeskModal>
  );
}
