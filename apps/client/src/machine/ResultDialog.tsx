// How a published piece did: the rating and note that teach the assistant.
import { useState } from "react";
import { useMachine } from "./context";
import { MachineModal } from "./MachineParts";
import { markPublished, RESULT_RATINGS } from "./planRules";
import type { PlanItem, PlanRating } from "./store";

export function ResultDialog({ item, onDone }: { item: PlanItem; onDone: () => void }) {
  const { update } = useMachine();
  const [rating, setRating] = useState<PlanRating>(item.result?.rating ?? "ok");
  const [note, setNote] = useState(item.result?.note ?? "");
  const save = () => {
    update((ch) => ({ ...ch, plan: markPublished(ch.plan, item.id, rating, note, Date.now()) }));
    onDone();
  };
  return (
    <MachineModal label="How did it do?" onClose={onDone}>
      <div className="mono-label cm-meta">FEEDBACK</div>
      <h2 className="cm-modal-title">How did “{item.title}” do?</h2>
      <p className="cm-quiet">
        This is what teaches Zazavov Ezazare. It leans towards what did well and away from what didn’t, in every search and script from now on.
      </p>
      <div className="cm-seg" role="group" aria-label="How it did">
        {RESULT_RATINGS.map((r) => (
          <button key={r.id} type="button" aria-pressed={rating === r.id} onClick={() => setRating(r.id)}>
            {r.label}
          </button>
        ))}
      </div>
      <label className="cm-field">
        <span className="cm-label">Why, do you think? (optional)</span>
        <textarea
          className="cm-input"
          rows={3}
          placeholder="Views, comments, what people said, what you’d change…"
          value={note}
          onChange={(e) => setNote(e.target.value)}
        />
      </label>
      <div className="cm-row cm-modal-buttons">
        <button type="button" className="cm-btn cm-cta" onClick={save}>
          Save
        </button>
        <button type="button" className="cm-btn" onClick={onDone}>
          Cancel
        </button>
      </div>
    </MachineModal>
  );
}
