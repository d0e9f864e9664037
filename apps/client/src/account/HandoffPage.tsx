// "/handoff?code=…": the product site hands over a one-time sign-in code.
import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { claimHandoff } from "./auth";

export function HandoffPage() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const [failed, setFailed] = useState(false);
  const claimed = useRef(false);
  const code = params.get("code") ?? "";

  useEffect(() => {
    // The code works once: never claim it twice, even when the effect runs again.
    if (claimed.current) return;
    claimed.current = true;
    void claimHandoff(code).then((ok) => {
      if (ok) navigate("/", { replace: true });
      else setFailed(true);
    });
  }, [code, navigate]);

  return (
    <main
      style={{
        minHeight: "100vh",
        boxSizing: "border-box",
        padding: 24,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        textAlign: "center",
        fontFamily: "var(--f-ui)",
        background: "var(--bg)",
        color: "var(--tx)",
      }}
    >
      {failed ? (
        <p>
          That link has run out. <Link to="/">Open Norvela</Link> and sign in.
        </p>
      ) : (
        <p role="status">Signing you in…</p>
      )}
    </main>
  );
}
