// Formats: the seven written posts drafted from the script and ticked facts, and the brand kit.
import { useEffect, useRef, useState } from "react";
import { countScript } from "../lib/script";
import { claudeErrorText } from "../machine/claude";
import { useMachine } from "../machine/context";
import { writeFormat } from "../machine/jobs";
import { MachineStatus } from "../machine/MachineParts";
import { outputFormats, type ContentPack, type OutputFormatId } from "./model";
import { isWritten } from "./packExport";
import type { PackStepProps } from "./stepProps";

const RATIO_BOX: Record<string, [number, number]> = {
  "16:9": [56, 32],
  "9:16": [30, 54],
  "4:5": [42, 52],
  "1:1": [46, 46],
  MD: [40, 52],
  TXT: [44, 44],
  EMAIL: [40, 52],
};

export function ratioBox(ratio: string): [number, number] {
  return Object.hasOwn(RATIO_BOX, ratio) ? RATIO_BOX[ratio] : [44, 44];
}

export function firstOnOutput(outputs: ContentPack["outputs"]): OutputFormatId {
  return outputFormats.find((o) => outputs[o.id])?.id ?? "blog";
}

export function unwrittenOutputs(pack: Pick<ContentPack, "outputs" | "drafts">): OutputFormatId[] {
  // The same test as the export's, so a post it lists as not written can be written here.
  return outputFormats.filter((o) => pack.outputs[o.id] && !isWritten(pack, o.id)).map((o) => o.id);
}

export function writeAllLabel(n: number): string {
  return "Write " + n + " " + (n === 1 ? "post" : "posts") + " →";
}

const wordsOf = (text: string) => countScript(text).words;

export function FormatsStep({ pack, update, go }: PackStepProps) {
  const { needKey, memory } = useMachine();
  const [viewed, setViewed] = useState<OutputFormatId>(() => firstOnOutput(pack.outputs));
  const [writing, setWriting] = useState<OutputFormatId | null>(null);
  const [streamed, setStreamed] = useState("");
  const [error, setError] = useState("");
  const abort = useRef<AbortController | null>(null);
  // The pack as it stands now, so each output in a list is written from the latest drafts and ticks.
  const latest = useRef(pack);
  latest.current = pack;

  useEffect(() => () => abort.current?.abort(), []);

  const write = async (ids: readonly OutputFormatId[]) => {
    if (writing || ids.length === 0) return;
    const key = needKey();
    if (!key) return;
    const controller = new AbortController();
    abort.current = controller;
    setError("");
    try {
      for (const id of ids) {
        const output = outputFormats.find((o) => o.id === id)!;
        setWriting(id);
        setViewed(id);
        setStreamed("");
        try {
          const { text } = await writeFormat({ key, pack: latest.current, output, memory, onText: setStreamed, signal: controller.signal });
          update((p) => ({ ...p, drafts: { ...p.drafts, [id]: text } }));
        } catch (err) {
          if (abort.current === controller) setError(claudeErrorText(err));
          return;
        }
      }
    } finally {
      if (abort.current === controller) {
        abort.current = null;
        setWriting(null);
        setStreamed("");
      }
    }
  };

  const viewedFormat = outputFormats.find((o) => o.id === viewed)!;
  const draft = pack.drafts[viewed];
  const viewedText = writing === viewed ? streamed : (draft ?? "");
  const on = outputFormats.filter((o) => pack.outputs[o.id]).length;
  const unwritten = unwrittenOutputs(pack);
  const writingFormat = writing ? outputFormats.find((o) => o.id === writing) : undefined;

  return (
    <div className="cm-body pk-body-formats">
      <div className="cm-col">
        <div className="pk-head-row">
          <div>
            <h2>What to make from this script</h2>
            <p className="cm-quiet">Tick what you want. Click a card to read or edit it.</p>
          </div>
          <span className="mono-label cm-meta">{on} OUTPUTS</span>
        </div>
        <div className="pk-outputs">
          {outputFormats.map((o) => {
            const [w, h] = ratioBox(o.ratio);
            const text = pack.drafts[o.id];
            const line = writing === o.id ? "Writing…" : text ? "Written · " + wordsOf(text).toLocaleString("en-US") + " words" : o.spec;
            return (
              <div
                key={o.id}
                className={"pk-output" + (pack.outputs[o.id] ? " is-on" : "") + (viewed === o.id ? " is-viewed" : "")}
                role="button"
                tabIndex={0}
                aria-label={o.name}
                aria-pressed={viewed === o.id}
                onClick={() => setViewed(o.id)}
                onKeyDown={(e) => {
                  if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                    e.preventDefault();
                    setViewed(o.id);
                  }
                }}
              >
                <span className="pk-ratio mono-label" style={{ width: w, height: h }}>
                  {o.ratio}
                </span>
                <span className="pk-output-text">
                  <b>{o.name}</b>
                  <span className="cm-quiet">{line}</span>
                </span>
                <button
                  type="button"
                  role="checkbox"
                  aria-checked={pack.outputs[o.id]}
                  aria-label={"Include " + o.name}
                  className="pk-check"
                  onClick={(e) => {
                    e.stopPropagation();
                    update((p) => ({ ...p, outputs: { ...p.outputs, [o.id]: !p.outputs[o.id] } }));
                  }}
                  onKeyDown={(e) => e.stopPropagation()}
                >
                  {pack.outputs[o.id] ? "✓" : ""}
                </button>
              </div>
            );
          })}
        </div>
        <div className="cm-box pk-brand">
          <div>
            <b>Brand kit</b>
            <p className="cm-quiet">Name and colour on every motion scene</p>
          </div>
          <input
            className="cm-input"
            placeholder="Channel name"
            aria-label="Channel name"
            value={pack.brand.name}
            onChange={(e) => {
              const name = e.target.value;
              update((p) => ({ ...p, brand: { ...p.brand, name } }));
            }}
          />
          <input
            type="color"
            aria-label="Accent colour"
            value={pack.brand.accent}
            onChange={(e) => {
              const accent = e.target.value;
              update((p) => ({ ...p, brand: { ...p.brand, accent } }));
            }}
          />
        </div>
        {error && (
          <div className="cm-error" role="alert">
            {error}
          </div>
        )}
        <p className="cm-quiet">
          Posts are written from your script and your ticked facts only: nothing is added that isn’t there, and facts keep their source links. Read each one
          before it goes out.
        </p>
      </div>
      <aside className="cm-aside">
        <div className="pk-head-row">
          <h2 className="mono-label cm-meta">{viewedFormat.name.toUpperCase()}</h2>
          <span className="mono-label cm-meta">{draft ? wordsOf(draft) + " WORDS" : "NOT WRITTEN"}</span>
        </div>
        {writingFormat && <MachineStatus status={"Writing the " + writingFormat.name.toLowerCase() + "…"} onStop={() => abort.current?.abort()} />}
        {viewedText || writing === viewed ? (
          <textarea
            className="cm-input pk-draft"
            aria-label={viewedFormat.name + " draft"}
            readOnly={writing === viewed}
            value={viewedText}
            onChange={(e) => {
              const text = e.target.value;
              update((p) => ({ ...p, drafts: { ...p.drafts, [viewed]: text } }));
            }}
          />
        ) : (
          <p className="cm-quiet">{viewedFormat.spec + ". Not written yet."}</p>
        )}
        <div className="cm-foot">
          {unwritten.length > 0 ? (
            <button type="button" className="cm-btn cm-cta" disabled={!!writing} onClick={() => void write(unwritten)}>
              {writeAllLabel(unwritten.length)}
            </button>
          ) : (
            <button type="button" className="cm-btn cm-cta" disabled={!!writing} onClick={() => go("export")}>
              Save the pack →
            </button>
          )}
          {draft && (
            <button type="button" className="cm-link cm-quiet" disabled={!!writing} onClick={() => void write([viewed])}>
              Write this one again
            </button>
          )}
        </div>
      </aside>
    </div>
  );
}
