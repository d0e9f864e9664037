// The "/studio/new/:takeId" page: finds or makes the edit holding a take and replaces itself with it.
import { useEffect, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { openTake } from "./home/homeRules";
import "./palette.css";
import "./home/studioHome.css";

export const NO_TAKE_TEXT = "That take isn’t on this device.";

export function OpenTake() {
  const { takeId = "" } = useParams();
  const navigate = useNavigate();
  const [message, setMessage] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setMessage(null);
    openTake(takeId).then(
      (id) => {
        if (!live) return;
        if (id) navigate(`/studio/${id}`, { replace: true });
        else setMessage(NO_TAKE_TEXT);
      },
      (err) => live && setMessage((err instanceof Error && err.message) || NO_TAKE_TEXT),
    );
    return () => {
      live = false;
    };
  }, [takeId, navigate]);
  return (
    <main className="st-home">
      {message ? (
        <>
          <p role="alert">{message}</p>
          <Link to="/studio" className="st-button">
            Studio
          </Link>
        </>
      ) : (
        <p>Opening…</p>
      )}
    </main>
  );
}
