// "Brief & memory": what the channel is about, saved as the user types, and what the assistant has learned.
import { useState } from "react";
import { useNavigate } from "react-router";
import { useMachine } from "./context";
import { addLesson, isBriefFilled } from "./memory";
import { MachineTopBar } from "./MachineParts";
import type { Brief } from "./store";

interface BriefField {
  field: keyof Brief;
  label: string;
  hint: string;
  placeholder: string;
  lines: 1 | 3;
}

export const BRIEF_FIELDS: readonly BriefField[] = [
  { field: "channel", label: "Channel or creator name", hint: "Shown on title cards, and used to sign off emails.", placeholder: "Layer Lab", lines: 1 },
  { field: "niche", label: "What it’s about", hint: "The more specific, the better the research.", placeholder: "3D printing for beginners on a budget", lines: 1 },
  {
    field: "audience",
    label: "Who watches",
    hint: "Who they are and what they’re stuck on.",
    placeholder: "New owners of their first printer, frustrated by failed prints",
    lines: 3,
  },
  { field: "tone", label: "How you talk", hint: "Your voice in a sentence.", placeholder: "Plain-spoken, dry humour, no hype", lines: 3 },
  {
    field: "competitors",
    label: "Others in your space",
    hint: "Channel names or addresses, one per line. The research looks at what they’re publishing.",
    placeholder: "MakerX\nhttps://www.youtube.com/@example-printing",
    lines: 3,
  },
  { field: "goals", label: "What you’re aiming for", hint: "So ideas pull in the right direction.", placeholder: "Grow to 10k subscribers; sell my starter-kit guide", lines: 3 },
];

export function BriefPage() {
  const { channel, update, memory } = useMachine();
  const navigate = useNavigate();
  const [note, setNote] = useState("");
  const [showMemory, setShowMemory] = useState(false);
  const filled = isBriefFilled(channel.brief);

  const setField = (field: keyof Brief, value: string) => update((ch) => ({ ...ch, brief: { ...ch.brief, [field]: value } }));
  const addNote = () => {
    if (!note.trim()) return;
    update((ch) => addLesson(ch, note, crypto.randomUUID()));
    setNote("");
  };
  const forget = (id: string) => update((ch) => ({ ...ch, lessons: ch.lessons.filter((l) => l.id !== id) }));

  const rated = channel.ideas.filter((i) => i.vote !== 0).length;
  const results = channel.plan.filter((p) => !!p.result).length;
  const notes = [...channel.lessons].reverse();

  return (
    <div className="cm-page">
      <MachineTopBar meta="ZAZAVOV EZAZARE · START HERE" title="Brief & memory" />
      <div className="cm-body">
        <section className="cm-col">
          <p className="cm-lead">
            Tell Norvela about your channel once. Every search, idea and script starts from this, so it sounds like you and fits your audience.
          </p>
          <div className="cm-form">
            {BRIEF_FIELDS.map((f) => (
              <label key={f.field} className="cm-field">
                <span className="cm-label">{f.label}</span>
                {f.lines === 1 ? (
                  <input className="cm-input" value={channel.brief[f.field]} placeholder={f.placeholder} onChange={(e) => setField(f.field, e.target.value)} />
                ) : (
                  <textarea
                    className="cm-input"
                    rows={3}
                    value={channel.brief[f.field]}
                    placeholder={f.placeholder}
                    onChange={(e) => setField(f.field, e.target.value)}
                  />
                )}
                <span className="cm-hint">{f.hint}</span>
              </label>
            ))}
          </div>
          <div className="cm-foot">
            <button type="button" className="cm-btn cm-cta" disabled={!filled} onClick={() => navigate("/machine/discover")}>
              Find what’s working →
            </button>
            {!filled && <span className="cm-hint">Fill in “What it’s about” first.</span>}
          </div>
        </section>
        <aside className="cm-aside">
          <div className="mono-label cm-meta">WHAT NORVELA HAS LEARNED</div>
          <p className="cm-quiet">It improves from your feedback: notes you add here, ideas you like or pass on, and how published pieces did.</p>
          <div className="cm-counts">
            <span className="mono-label">{channel.lessons.length} NOTES</span>
            <span className="mono-label">{rated} IDEAS RATED</span>
            <span className="mono-label">{results} RESULTS</span>
          </div>
          <form
            className="cm-row"
            onSubmit={(e) => {
              e.preventDefault();
              addNote();
            }}
          >
            <input
              className="cm-input"
              aria-label="New note"
              placeholder="Always open with a question…"
              value={note}
              onChange={(e) => setNote(e.target.value)}
            />
            <button type="submit" className="cm-btn" disabled={note.trim() === ""}>
              Add
            </button>
          </form>
          {notes.length === 0 ? (
            <div className="cm-empty">
              No notes yet. Add anything you want it to remember: words you never use, how long your videos run, what your audience hates.
            </div>
          ) : (
            <ul className="cm-notes" aria-label="Notes">
              {notes.map((l) => (
                <li key={l.id} className="cm-note">
                  <span>{l.text}</span>
                  <button type="button" className="cm-link" onClick={() => forget(l.id)}>
                    Forget
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" className="cm-link" aria-expanded={showMemory} onClick={() => setShowMemory((s) => !s)}>
            {showMemory ? "Hide" : "See"} exactly what the AI is told
          </button>
          {showMemory && <pre className="cm-memory">{memory}</pre>}
        </aside>
      </div>
    </div>
  );
}
