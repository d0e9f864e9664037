// The packs list: every pack on this device, and the desk scripts a new pack can start from.
import { useMemo, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";
import { useDeskScripts, useDeskWpm, type Script } from "../desk/store";
import { countScript, formatDuration, readSeconds, relativeTime } from "../lib/script";
import { useMachine } from "../machine/context";
import { MachineTopBar } from "../machine/MachineParts";
import { newPackFromScript, packProgressLabel } from "../machine/packFromScript";
import { deletePack, usePacks, type ContentPack } from "../machine/store";
import "./packs.css";

const grouped = (n: number) => n.toLocaleString("en-US");

export function packsMeta(count: number): string {
  return "ZAZAVOV EZAZARE · " + count + " " + (count === 1 ? "PACK" : "PACKS");
}

export function packPill(pack: ContentPack): { text: string; done: boolean } {
  const label = packProgressLabel(pack);
  return { text: label === "READY" ? "SAVED" : "STEP " + label, done: !!pack.exportedAt };
}

export function packLine(pack: ContentPack, now: number = Date.now()): string {
  const facts = pack.facts.filter((f) => f.selected).length;
  const posts = Object.values(pack.drafts).filter((d) => typeof d === "string" && d.trim() !== "").length;
  return facts + " facts · " + posts + " posts written · edited " + relativeTime(pack.updatedAt, now);
}

export function deleteQuestion(title: string): string {
  return "Delete the pack “" + title + "”? Files already saved to a folder are kept.";
}

export function PacksPage() {
  const { channel } = useMachine();
  const navigate = useNavigate();
  const [error, setError] = useState("");
  const packs = usePacks((err) => setError(err instanceof Error ? err.message : String(err)));
  const [scripts] = useDeskScripts();
  const [wpm] = useDeskWpm();
  const making = useRef(false);
  const usable = useMemo(
    () => scripts.map((s) => ({ script: s, words: countScript(s.body).words })).filter((s) => s.words > 0),
    [scripts],
  );

  const make = async (script: Script) => {
    if (making.current) return;
    making.current = true;
    setError("");
    try {
      const pack = await newPackFromScript(script, channel);
      navigate("/machine/pack/" + pack.id);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      making.current = false;
    }
  };

  const remove = (pack: ContentPack) => {
    if (!window.confirm(deleteQuestion(pack.title))) return;
    deletePack(pack.id).catch((err) => setError(err instanceof Error ? err.message : String(err)));
  };

  const now = Date.now();
  return (
    <div className="cm-page">
      <MachineTopBar meta={packsMeta(packs.length)} title="Content packs" />
      <div className="cm-narrow">
        <p className="cm-lead">
          A pack takes one script through research, motion scenes, AI voice, written posts and export, and ends as a dated folder with everything ready to post.
        </p>
        {error && (
          <div className="cm-error" role="alert">
            {error}
          </div>
        )}
        {packs.length > 0 && (
          <section className="pk-section" aria-label="YOUR PACKS">
            <h2 className="mono-label cm-meta">YOUR PACKS</h2>
            {packs.map((pack) => {
              const pill = packPill(pack);
              return (
                <article key={pack.id} className="cm-card" aria-label={pack.title}>
                  <div className="pk-row-head">
                    <h3>{pack.title}</h3>
                    <span className={"cm-pill" + (pill.done ? " is-green" : "")}>{pill.text}</span>
                  </div>
                  <p className="cm-quiet">{packLine(pack, now)}</p>
                  <div className="cm-actions">
                    <Link className="cm-btn" to={"/machine/pack/" + pack.id}>
                      Open
                    </Link>
                    <button type="button" className="cm-link cm-quiet" onClick={() => remove(pack)}>
                      Delete
                    </button>
                  </div>
                </article>
              );
            })}
          </section>
        )}
        <section className="pk-section" aria-label="NEW PACK FROM A SCRIPT">
          <h2 className="mono-label cm-meta">NEW PACK FROM A SCRIPT</h2>
          {usable.length === 0 ? (
            <div className="cm-empty">
              <h2>No scripts yet.</h2>
              <p>Write one in your library, or let Claude write one from your content plan.</p>
              <div className="cm-actions">
                <Link className="cm-btn" to="/app">
                  Open your scripts
                </Link>
                <Link className="cm-btn" to="/machine/plan">
                  Open the plan
                </Link>
              </div>
            </div>
          ) : (
            usable.map(({ script, words }) => (
              <article key={script.id} className="cm-card" aria-label={script.title}>
                <div className="pk-row-head">
                  <h3>{script.title}</h3>
                  <button type="button" className="cm-btn" onClick={() => void make(script)}>
                    Make a pack →
                  </button>
                </div>
                <p className="mono-label cm-meta">
                  {grouped(words) + " WORDS · " + formatDuration(readSeconds(words, wpm))}
                </p>
                {script.folder && <p className="cm-quiet">{script.folder}</p>}
              </article>
            ))
          )}
        </section>
      </div>
    </div>
  );
}
