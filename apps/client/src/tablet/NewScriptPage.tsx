// A script written or pasted on the reader itself.

import { useState } from "react";
import { Link, useNavigate } from "react-router";
import { countScript, formatCount, formatDuration, readSeconds } from "../lib/script";
import { useHydrated } from "../lib/stored";
import { playPath } from "./TabletScriptsPage";
import { createTabletScript } from "./store";

export const NEW_SCRIPT_PLACEHOLDER =
  "Paste or type your script.\n\nLeave a blank line between paragraphs. Put directions in [square brackets]: they show in amber and voice tracking skips them.";

export function NewScriptPage() {
  const hydrated = useHydrated();
  const navigate = useNavigate();
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const blank = body.trim() === "";
  const words = countScript(body).words;

  const save = (prompt: boolean) => {
    if (blank) return;
    const script = createTabletScript(title, body);
    navigate(prompt ? playPath(script.id) : "/prompter", { replace: true });
  };

  if (!hydrated) return null;
  return (
    <main className="tb-new">
      <Link className="tb-back" to="/prompter">
        ‹ Scripts
      </Link>
      <h1 className="tb-title">New script</h1>
      <input
        className="tb-field"
        type="text"
        placeholder="Title"
        aria-label="Title"
        maxLength={200}
        value={title}
        onChange={(e) => setTitle(e.currentTarget.value)}
      />
      <textarea
        className="tb-field tb-body-field"
        aria-label="Script"
        placeholder={NEW_SCRIPT_PLACEHOLDER}
        autoFocus
        value={body}
        onChange={(e) => setBody(e.currentTarget.value)}
      />
      <div className="tb-new-count">
        {formatCount(words)} words · {formatDuration(readSeconds(words, 150))} to read
      </div>
      <div className="tb-new-actions">
        <button type="button" className="tb-btn-light" disabled={blank} onClick={() => save(true)}>
          Save and prompt
        </button>
        <button type="button" className="tb-btn-quiet" disabled={blank} onClick={() => save(false)}>
          Save
        </button>
      </div>
    </main>
  );
}
