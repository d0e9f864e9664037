// Writing, rewriting and saving the script of one planned piece into the desk's library.
import { useEffect, useRef, useState } from "react";
import { createDeskScript, getDeskScript, saveDeskScript } from "../desk/store";
import { countScript } from "../lib/script";
import { claudeErrorText } from "./claude";
import { useMachine } from "./context";
import { scriptContext, writeScript } from "./jobs";
import { MachineModal, MachineStatus } from "./MachineParts";
import { addLesson } from "./memory";
import { markScriptSaved, SCRIPT_FOLDER, scriptHead } from "./planRules";
import type { PlanItem } from "./store";

export function ScriptDialog({ item, onClose }: { item: PlanItem; onClose: () => void }) {
  const { channel, update, needKey, memory } = useMachine();
  const [initial] = useState(() => (item.scriptId ? getDeskScript(item.scriptId) : undefined));
  const [text, setText] = useState(initial?.body ?? "");
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [feedback, setFeedback] = useState("");
  const [remember, setRemember] = useState(true);
  const [saved, setSaved] = useState(!!initial);
  const running = useRef<AbortController | null>(null);

  const write = async (rewrite: boolean) => {
    if (running.current) return;
    const key = needKey();
    if (!key) return;
    const ac = new AbortController();
    running.current = ac;
    const before = text;
    const wanted = feedback.trim();
    setError("");
    setStatus(rewrite ? "Rewriting…" : "Writing your script…");
    const idea = item.ideaId ? channel.ideas.find((i) => i.id === item.ideaId) : undefined;
    try {
      const out = await writeScript({
        key,
        memory,
        item,
        context: scriptContext(idea, channel.trends),
        ...(rewrite ? { previous: before, feedback: wanted } : {}),
        onText: (t) => {
          if (running.current === ac) setText(t);
        },
        signal: ac.signal,
      });
      if (running.current !== ac) return;
      setText(out.text);
      setSaved(false);
      if (rewrite) {
        if (remember && wanted) update((ch) => addLesson(ch, wanted, crypto.randomUUID()));
        setFeedback("");
      }
    } catch (err) {
      if (running.current !== ac) return;
      setError(claudeErrorText(err));
      if (rewrite) setText(before);
    } finally {
      if (running.current === ac) {
        running.current = null;
        setStatus(null);
      }
    }
  };

  // A piece without a saved script starts writing as the dialog opens; closing stops the request.
  useEffect(() => {
    if (!initial) void write(false);
    return () => {
      const ac = running.current;
      running.current = null;
      ac?.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const save = () => {
    const body = text;
    if (!body.trim()) return;
    const existing = item.scriptId ? getDeskScript(item.scriptId) : undefined;
    const script = existing
      ? saveDeskScript({ ...existing, body })
      : createDeskScript({ title: item.title, body, folder: SCRIPT_FOLDER });
    update((ch) => ({ ...ch, plan: markScriptSaved(ch.plan, item.id, script.id) }));
    setSaved(true);
  };

  const busy = status !== null;
  const words = countScript(text).words;
  return (
    <MachineModal wide label={"Script: " + item.title} onClose={onClose}>
      <div className="cm-modal-head">
        <div>
          <div className="mono-label cm-meta">{scriptHead(item.format, words)}</div>
          <h2 className="cm-modal-title">{item.title}</h2>
        </div>
        <button type="button" className="cm-btn" onClick={onClose}>
          Close
        </button>
      </div>
      {status !== null && <MachineStatus status={status} onStop={() => running.current?.abort()} />}
      {error && (
        <div className="cm-error" role="alert">
          {error}
        </div>
      )}
      <textarea
        className="cm-input cm-script-text"
        aria-label="Script"
        placeholder="The script appears here. You can edit it before saving."
        spellCheck
        readOnly={busy}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setSaved(false);
        }}
      />
      <div className="cm-row">
        <input
          className="cm-input"
          aria-label="What should change?"
          placeholder="What should change? e.g. shorter intro, less hype, add a story about my first printer"
          disabled={busy}
          value={feedback}
          onChange={(e) => setFeedback(e.target.value)}
        />
        <button type="button" className="cm-btn" disabled={busy || !feedback.trim() || !text.trim()} onClick={() => void write(true)}>
          Rewrite
        </button>
      </div>
      <label className="cm-row cm-quiet">
        <input type="checkbox" checked={remember} disabled={busy} onChange={(e) => setRemember(e.target.checked)} />
        Remember this feedback for future scripts
      </label>
      <div className="cm-row">
        {!text.trim() && (
          <button type="button" className="cm-btn" disabled={busy} onClick={() => void write(false)}>
            Write it
          </button>
        )}
        <button type="button" className="cm-btn cm-cta" disabled={busy || saved || !text.trim()} onClick={save}>
          {saved ? "Saved to your scripts" : "Save to my scripts"}
        </button>
      </div>
      <p className="cm-quiet">
        Saved scripts appear in your library (folder “Zazavov Ezazare”), ready for the prompter. Lines like [add your own story here] are yours to fill in:
        the AI won’t make up your experiences.
      </p>
    </MachineModal>
  );
}
