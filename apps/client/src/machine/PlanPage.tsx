// "Content plan": the planned pieces week by week, each on its way from idea to script, pack and result.
import { useMemo, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";
import { getDeskScript, useDeskScripts } from "../desk/store";
import { useMachine } from "./context";
import { MachineTopBar } from "./MachineParts";
import { PIECE_FORMATS, weekLabel } from "./memory";
import { newPackFromScript } from "./packFromScript";
import { addOwnItem, markPackMade, planMeta, planPill, removeQuestion, weekGroups } from "./planRules";
import { ResultDialog } from "./ResultDialog";
import { ScriptDialog } from "./ScriptDialog";
import type { PieceFormatId, PlanItem } from "./store";

export function PlanPage() {
  const { channel, update } = useMachine();
  const navigate = useNavigate();
  const [scripts] = useDeskScripts();
  const [scriptFor, setScriptFor] = useState<string | null>(null);
  const [resultFor, setResultFor] = useState<string | null>(null);
  const [title, setTitle] = useState("");
  const [format, setFormat] = useState<PieceFormatId>("video");
  const [error, setError] = useState("");
  // One pack per press: a second press while the first is being saved does nothing.
  const [making, setMaking] = useState(false);
  const makingNow = useRef(false);
  const scriptIds = useMemo(() => new Set(scripts.map((s) => s.id)), [scripts]);

  const add = () => {
    if (!title.trim()) return;
    update((ch) => ({ ...ch, plan: addOwnItem(ch.plan, title, format, crypto.randomUUID(), Date.now()) }));
    setTitle("");
  };

  const makePack = async (item: PlanItem) => {
    const script = item.scriptId ? getDeskScript(item.scriptId) : undefined;
    if (!script || makingNow.current) return;
    makingNow.current = true;
    setError("");
    setMaking(true);
    try {
      const pack = await newPackFromScript(script, channel);
      update((ch) => ({ ...ch, plan: markPackMade(ch.plan, item.id, pack.id) }));
      navigate("/machine/pack/" + pack.id);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      makingNow.current = false;
      setMaking(false);
    }
  };

  const remove = (item: PlanItem, hasScript: boolean) => {
    if (!window.confirm(removeQuestion(item.title, hasScript))) return;
    update((ch) => ({ ...ch, plan: ch.plan.filter((p) => p.id !== item.id) }));
  };

  const scriptItem = scriptFor ? channel.plan.find((p) => p.id === scriptFor) : undefined;
  const resultItem = resultFor ? channel.plan.find((p) => p.id === resultFor) : undefined;
  const now = Date.now();

  return (
    <div className="cm-page">
      <MachineTopBar meta={planMeta(channel.plan.length)} title="Content plan" />
      <div className="cm-narrow">
        <form
          className="cm-box"
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
        >
          <span className="mono-label cm-meta">ADD YOUR OWN</span>
          <div className="cm-row">
            <input
              className="cm-input"
              placeholder="A title or topic you already want to make"
              aria-label="A title or topic you already want to make"
              value={title}
              onChange={(e) => setTitle(e.target.value)}
            />
            <select className="cm-input" style={{ flex: "none", width: "auto" }} aria-label="Format" value={format} onChange={(e) => setFormat(e.target.value as PieceFormatId)}>
              {PIECE_FORMATS.map((f) => (
                <option key={f.id} value={f.id}>
                  {f.label}
                </option>
              ))}
            </select>
            <button type="submit" className="cm-btn" disabled={!title.trim()}>
              Add
            </button>
          </div>
        </form>
        {error && (
          <div className="cm-error" role="alert">
            {error}
          </div>
        )}
        {channel.plan.length === 0 ? (
          <div className="cm-empty">
            <h2>Nothing planned yet.</h2>
            <p>
              Like some ideas in “What’s working” and plan them, or add a topic of your own above. Then Claude writes each script in your voice, and you turn it
              into a content pack.
            </p>
            <Link className="cm-btn cm-cta" to="/machine/discover">
              Find ideas
            </Link>
          </div>
        ) : (
          weekGroups(channel.plan).map((group) => (
            <section key={group.week} className="cm-week" aria-label={weekLabel(group.week, now)}>
              <h2 className="mono-label cm-meta">{weekLabel(group.week, now)}</h2>
              {group.items.map((item) => {
                const hasScript = !!item.scriptId && scriptIds.has(item.scriptId);
                const pill = planPill(item);
                return (
                  <article key={item.id} className="cm-card" aria-label={item.title}>
                    <h3>{item.title}</h3>
                    <div className="cm-pills">
                      <span className={"cm-pill fmt-" + item.format}>{item.format.toUpperCase()}</span>
                      <span className={"cm-pill" + (pill.green ? " is-green" : "")}>{pill.text}</span>
                    </div>
                    {item.angle && <p>{item.angle}</p>}
                    <div className="cm-actions">
                      <button type="button" className="cm-btn" onClick={() => setScriptFor(item.id)}>
                        {hasScript ? "Open script" : "Write the script"}
                      </button>
                      {hasScript &&
                        (item.packId ? (
                          <Link className="cm-btn" to={"/machine/pack/" + item.packId}>
                            Open pack
                          </Link>
                        ) : (
                          <button type="button" className="cm-btn cm-cta" disabled={making} onClick={() => void makePack(item)}>
                            Make the content pack →
                          </button>
                        ))}
                      <button type="button" className="cm-link" onClick={() => setResultFor(item.id)}>
                        {item.result ? "Change result" : "Published? Say how it did"}
                      </button>
                      <button type="button" className="cm-link" onClick={() => remove(item, hasScript)}>
                        Remove
                      </button>
                    </div>
                  </article>
                );
              })}
            </section>
          ))
        )}
      </div>
      {scriptItem && <ScriptDialog key={scriptItem.id} item={scriptItem} onClose={() => setScriptFor(null)} />}
      {resultItem && <ResultDialog key={resultItem.id} item={resultItem} onDone={() => setResultFor(null)} />}
    </div>
  );
}
