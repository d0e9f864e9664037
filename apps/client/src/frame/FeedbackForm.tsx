import { useState, type FormEvent } from "react";
import { useAuth } from "../account/auth";
import { FeedbackError, sendFeedback } from "./report";

export const FEEDBACK_OFFLINE = "Can’t reach Norvela right now. Check your connection and try again.";

type FormState = "idle" | "sending" | "sent" | { error: string };

export interface FeedbackFormProps {
  look: "desk" | "tablet";
  onDone?: () => void;
}

const LOOKS = {
  desk: { input: "dk-input", send: "btn btn-primary", another: "btn btn-secondary", close: "btn btn-ghost", thanks: 15 },
  tablet: { input: "tb-input", send: "tb-btn-quiet", another: "tb-plain-btn", close: "tb-plain-btn", thanks: 16 },
} as const;

/** A note to the makers, with an e-mail for a reply when signed out. */
export function FeedbackForm({ look, onDone }: FeedbackFormProps) {
  const auth = useAuth();
  const [text, setText] = useState("");
  const [email, setEmail] = useState("");
  const [state, setState] = useState<FormState>("idle");
  const cls = LOOKS[look];
  const sending = state === "sending";

  async function submit(event?: FormEvent) {
    event?.preventDefault();
    const message = text.trim();
    if (!message || sending) return;
    setState("sending");
    try {
      await sendFeedback(message, auth ? "" : email.trim(), window.location.pathname);
      setState("sent");
    } catch (err) {
      // Only a refusal from the server carries a text of its own; no answer at all is a connection problem.
      setState({ error: err instanceof FeedbackError ? err.message : FEEDBACK_OFFLINE });
    }
  }

  if (state === "sent") {
    return (
      <div style={{ display: "flex", flexDirection: "column", gap: 14 }} role="status">
        <p style={{ fontSize: cls.thanks, lineHeight: 1.5, margin: 0 }}>
          Thank you. That’s with us now, and it really helps.
        </p>
        <div style={{ display: "flex", gap: 10, flexWrap: "wrap" }}>
          <button
            type="button"
            className={cls.another}
            onClick={() => {
              setText("");
              setState("idle");
            }}
          >
            Send another
          </button>
          {onDone && (
            <button type="button" className={cls.close} onClick={onDone}>
              Close
            </button>
          )}
        </div>
      </div>
    );
  }

  return (
    <form onSubmit={submit} noValidate style={{ display: "flex", flexDirection: "column", gap: 12 }}>
      <textarea
        className={cls.input}
        aria-label="Your feedback"
        placeholder="What worked, what didn’t, what you expected to happen…"
        maxLength={5000}
        value={text}
        onChange={(e) => setText(e.target.value)}
        style={{ minHeight: 110, resize: "vertical", width: "100%" }}
      />
      {!auth && (
        <input
          className={cls.input}
          type="email"
          autoComplete="email"
          aria-label="Email for a reply (optional)"
          placeholder="Email for a reply (optional)"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          style={{ width: "100%" }}
        />
      )}
      {typeof state === "object" && (
        <p role="alert" style={{ color: "var(--amber)", margin: 0, fontSize: 14 }}>
          {state.error}
        </p>
      )}
      <div style={{ display: "flex", alignItems: "center", gap: 12, flexWrap: "wrap" }}>
        <button type="submit" className={cls.send} disabled={sending || !text.trim()}>
          {sending ? "Sending…" : "Send feedback"}
        </button>
        <span style={{ color: "var(--mt)", fontSize: 13 }}>We see which screen you were on, never your scripts.</span>
      </div>
    </form>
  );
}
