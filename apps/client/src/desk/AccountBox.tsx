import { useState } from "react";
import { signOut, useAuth } from "../account/auth";
import { SignInForm } from "../account/SignInFormLazy";
import { syncStatusText, useNotSyncedCount, useOutboxCount, useSyncStatus, useUnstoredCount } from "../account/sync";
import { FeedbackForm } from "../frame/FeedbackForm";
import { DeskModal } from "./DeskModal";

/** Early-access note, feedback, and the account with its sync line. */
export function AccountBox() {
  const auth = useAuth();
  const status = useSyncStatus();
  const pending = useOutboxCount();
  const notSynced = useNotSyncedCount();
  const unstored = useUnstoredCount();
  const [feedback, setFeedback] = useState(false);
  const [signIn, setSignIn] = useState(false);

  const dot =
    status.state === "idle" && pending === 0 && notSynced === 0
      ? "online"
      : status.state === "offline" || status.state === "error"
        ? "reconnecting"
        : "offline";

  return (
    <div className="dk-account">
      <div className="dk-early">
        <div className="dk-early-head">
          <span className="dk-red-dot" aria-hidden="true" /> Early access
        </div>
        <p>Tell us what works and what doesn’t.</p>
        <button type="button" className="dk-link-btn" onClick={() => setFeedback(true)}>
          Send feedback
        </button>
      </div>
      <div className="mono-label dk-side-heading">ACCOUNT</div>
      {auth ? (
        <div className="dk-account-in">
          <div className="dk-account-email" title={auth.user.email}>
            {auth.user.email}
          </div>
          <div className="dk-account-status">
            <span className={"status-dot " + dot} aria-hidden="true" />
            <span>{syncStatusText(status, pending, Date.now(), notSynced, unstored)}</span>
          </div>
          <button type="button" className="dk-link-btn" onClick={() => signOut()}>
            Sign out
          </button>
        </div>
      ) : (
        <button type="button" className="dk-dashed-chip" onClick={() => setSignIn(true)}>
          Sign in to sync
        </button>
      )}
      {feedback && (
        <DeskModal onClose={() => setFeedback(false)} width={520} label="Send feedback">
          <div className="dk-modal-head">
            <h2>Tell us how it went</h2>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => setFeedback(false)}>
              Close
            </button>
          </div>
          <FeedbackForm look="desk" onDone={() => setFeedback(false)} />
        </DeskModal>
      )}
      {signIn && (
        <DeskModal onClose={() => setSignIn(false)} width={460} label="Sign in">
          <SignInForm look="desk" onDone={() => setSignIn(false)} onCancel={() => setSignIn(false)} />
        </DeskModal>
      )}
    </div>
  );
}
