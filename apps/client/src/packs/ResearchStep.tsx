// Research: facts with sources from Claude's web search, ticked to become fact scenes.
import { useEffect, useRef, useState } from "react";
import { claudeErrorText } from "../machine/claude";
import { useMachine } from "../machine/context";
import { findFacts } from "../machine/jobs";
import { MachineStatus } from "../machine/MachineParts";
import { formatDuration } from "../lib/script";
import { FactCard } from "./FactCard";
import { factConfidence, mergeFacts, type Fact } from "./model";
import type { PackStepProps } from "./stepProps";

export const NOTHING_FOUND =
  "Nothing came back that could be tied to a real source. Try describing what to look for more specifically.";

/** Fresh facts arrive ticked only when three or more sites agree. */
export function tickFresh(facts: readonly Fact[]): Fact[] {
  return facts.map((f) => ({ ...f, selected: factConfidence(f.sources) === "HIGH" }));
}

export function buildLabel(selected: number): string {
  if (selected === 0) return "Carry on without facts →";
  return "Build " + selected + " fact " + (selected === 1 ? "scene" : "scenes") + " →";
}

export function ResearchStep({ pack, update, outline, go }: PackStepProps) {
  const { needKey } = useMachine();
  const [query, setQuery] = useState(() => pack.query || pack.title);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [running, setRunning] = useState(false);
  const abort = useRef<AbortController | null>(null);

  useEffect(() => () => abort.current?.abort(), []);

  const find = async () => {
    if (running) return;
    const key = needKey();
    if (!key) return;
    const asked = query.trim();
    const controller = new AbortController();
    abort.current = controller;
    setError("");
    setStatus("Starting…");
    setRunning(true);
    try {
      const found = await findFacts({ key, pack, query: asked, onStatus: setStatus, signal: controller.signal });
      const fresh = tickFresh(found.facts);
      update((p) => ({ ...p, query: asked, facts: mergeFacts(p.facts, fresh), sourcesRead: p.sourcesRead + found.sourcesRead }));
      if (found.facts.length === 0 && !controller.signal.aborted) setError(NOTHING_FOUND);
    } catch (err) {
      if (abort.current === controller) setError(claudeErrorText(err));
    } finally {
      if (abort.current === controller) {
        abort.current = null;
        setStatus("");
        setRunning(false);
      }
    }
  };

  const toggle = (id: string) => update((p) => ({ ...p, facts: p.facts.map((f) => (f.id === id ? { ...f, selected: !f.selected } : f)) }));
  const selected = pack.facts.filter((f) => f.selected);

  return (
    <div className="cm-body">
      <div className="cm-col">
        <div className="cm-box">
          <label className="mono-label cm-meta" htmlFor="pk-query">
            RESEARCH
          </label>
          <div className="cm-row">
            <input
              id="pk-query"
              className="cm-input"
              placeholder="What should the facts back up?"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !running) {
                  e.preventDefault();
                  void find();
                }
              }}
            />
            <button type="button" className="cm-btn" disabled={running} onClick={() => void find()}>
              {pack.facts.length === 0 ? "Find facts" : "Dig deeper"}
            </button>
          </div>
        </div>
        {status && <MachineStatus status={status} onStop={() => abort.current?.abort()} />}
        {error && (
          <div className="cm-error" role="alert">
            {error}
          </div>
        )}
        {pack.facts.length > 0 ? (
          <>
            <div className="cm-counts mono-label">
              <span>{pack.sourcesRead} PAGES READ</span>
              <span>{pack.facts.length} FACTS FOUND</span>
              <span>{selected.length} SELECTED</span>
              <span className="pk-end">SOURCED CLAIMS ONLY</span>
            </div>
            <div className="cm-grid">
              {pack.facts.map((fact) => (
                <FactCard key={fact.id} fact={fact} onToggle={() => toggle(fact.id)} />
              ))}
            </div>
            <p className="cm-quiet">
              HIGH means three or more independent sites state it, MEDIUM two, LOW one. Every link is a page the search actually returned; open it and check the
              figure before you publish. Facts you leave unticked never reach the video.
            </p>
          </>
        ) : (
          !running && (
            <div className="cm-empty">
              <h2>Back your script with real numbers.</h2>
              <p>
                Claude searches the web for statistics that support what you say, and shows only claims it can link to a source. Tick the ones you trust and
                each becomes an animated fact scene.
              </p>
            </div>
          )
        )}
      </div>
      <aside className="cm-aside">
        <h2 className="mono-label cm-meta">WHERE FACTS LAND IN YOUR SCRIPT</h2>
        <p className="cm-quiet">Each selected fact becomes a fact scene.</p>
        {outline.map((section) => (
          <div key={section.index} className="pk-outline-row">
            <span className="mono-label">{formatDuration(section.start)}</span>
            <span>{section.title}</span>
            {selected
              .filter((f) => f.section === section.index)
              .map((f) => (
                <span key={f.id} className="cm-pill">
                  {"+ Fact scene · " + f.stat}
                </span>
              ))}
          </div>
        ))}
        <div className="cm-foot">
          <button type="button" className="cm-btn cm-cta" onClick={() => go("motion")}>
            {buildLabel(selected.length)}
          </button>
        </div>
      </aside>
    </div>
  );
}
