// The dialog where the user gives the assistant their own Claude key; a key is stored only once it works.
import { useEffect, useRef, useState } from "react";
import { checkClaudeKey, claudeErrorText } from "./claude";
import { MachineModal } from "./MachineParts";
import { useClaudeKey } from "./store";

export const CONSOLE_KEYS_URL = "https://console.anthropic.com/settings/keys";
export const REMOVE_KEY_QUESTION = "Remove your Claude key from this device?";
/** Shown beside the disabled "Check and save" while the field is blank, so the dialog says what it waits for. */
export const NO_KEY_TEXT = "There’s no key to check yet. Paste your Claude key into the field first.";

export function ClaudeKeyDialog({ onClose }: { onClose: () => void }) {
  const [stored, setStored] = useClaudeKey();
  const [draft, setDraft] = useState("");
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState("");
  const pending = useRef<AbortController | null>(null);

  // A check still running when the dialog goes must not store anything afterwards.
  useEffect(() => () => pending.current?.abort(), []);

  const submit = async () => {
    const key = draft.trim();
    if (!key || checking) return;
    const ac = new AbortController();
    pending.current = ac;
    setChecking(true);
    setError("");
    try {
      await checkClaudeKey(key, ac.signal);
      if (ac.signal.aborted) return;
      setStored(key);
      onClose();
    } catch (err) {
      if (!ac.signal.aborted) setError(claudeErrorText(err));
    } finally {
      if (pending.current === ac) {
        pending.current = null;
        setChecking(false);
      }
    }
  };

  const remove = () => {
    if (!window.confirm(REMOVE_KEY_QUESTION)) return;
    setStored("");
    onClose();
  };

  const hasKey = typeof stored === "string" && stored !== "";
  return (
    <MachineModal label="Your Claude key" onClose={onClose}>
      <div className="cm-key">
        <div className="mono-label cm-meta">YOUR CLAUDE KEY</div>
        <h2 className="cm-modal-title">Zazavov Ezazare runs on your own Claude account.</h2>
        <ul className="cm-points">
          <li>The research, scripts and posts are made by Claude, using your own key from Anthropic (the company that makes Claude).</li>
          <li>Anthropic bills your account for what you use, at their prices. Norvela adds nothing on top.</li>
          <li>The key stays on this device. Requests go straight from here to Anthropic, never through Norvela.</li>
        </ul>
        <p className="cm-quiet">
          Get a key at{" "}
          <a href={CONSOLE_KEYS_URL} target="_blank" rel="noopener noreferrer">
            console.anthropic.com/settings/keys
          </a>
          : create one, copy it, and paste it here.
        </p>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <label className="cm-field">
            <span className="cm-label">{hasKey ? "Replace the key" : "Paste your key"}</span>
            <input
              className="cm-input"
              type="password"
              autoFocus
              autoComplete="off"
              spellCheck={false}
              placeholder="sk-ant-…"
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
            />
          </label>
          {error && (
            <div className="cm-error" role="alert">
              {error}
            </div>
          )}
          {!error && !checking && draft.trim() === "" && (
            <p className="cm-hint" role="status">
              {NO_KEY_TEXT}
            </p>
          )}
          <div className="cm-row cm-modal-buttons">
            <button type="submit" className="cm-btn cm-cta" disabled={checking || draft.trim() === ""}>
              {checking ? "Checking…" : "Check and save"}
            </button>
            {hasKey && (
              <button type="button" className="cm-btn" onClick={remove}>
                Remove the saved key
              </button>
            )}
            <button type="button" className="cm-btn" onClick={onClose}>
              Close
            </button>
          </div>
        </form>
      </div>
    </MachineModal>
  );
}
