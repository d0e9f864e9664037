// The reader's pairing page: type or scan the desk's code, claim it on the
// server, and fall back to asking the desk in this browser.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { claimPairCode } from "../account/auth";
import { useHydrated } from "../lib/stored";
import { setTabletPairing, useTabletPairing } from "./store";
import { getTabletLink } from "./link";
import { tellDeskClaimed } from "./pairClaim";
import { getThisDevice, type DeskIdentity } from "../link/device";
import type { LinkMessage } from "../link/messages";
import { PAIR_DONE_DELAY_MS, PAIR_NOT_FOUND_MS, enterDigits, isPairCode } from "../link/pairing/code";
import "../desk/link.css";
import "./settings.css";

export type TabletPairState =
  | { kind: "enter" }
  | { kind: "looking" }
  | { kind: "notfound" }
  | { kind: "confirm"; desk: DeskIdentity }
  | { kind: "done"; name: string };

const EMPTY = ["", "", "", "", "", ""];

export function TabletPairPage() {
  const hydrated = useHydrated();
  if (!hydrated) return null;
  return <PairPage />;
}

function PairPage() {
  const navigate = useNavigate();
  const { search } = useLocation();
  const [pairing] = useTabletPairing();
  const [state, setState] = useState<TabletPairState>({ kind: "enter" });
  const [digits, setDigits] = useState<string[]>(EMPTY);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const claiming = useRef<string | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const notFoundTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Desks this page asked for a code; an offer from anyone else is not ours.
  const asked = useRef(false);
  const confirmedDesk = useRef<string | null>(null);
  const alive = useRef(true);

  const set = (next: TabletPairState) => {
    stateRef.current = next;
    setState(next);
  };

  const leaveSoon = useCallback(() => {
    if (leaveTimer.current) clearTimeout(leaveTimer.current);
    leaveTimer.current = setTimeout(() => navigate("/prompter"), PAIR_DONE_DELAY_MS);
  }, [navigate]);

  const submit = useCallback(
    async (code: string) => {
      if (claiming.current === code) return;
      claiming.current = code;
      set({ kind: "looking" });
      let desk: DeskIdentity | null = null;
      try {
        desk = await claimPairCode(code);
      } catch {
        desk = null;
      }
      if (claiming.current === code) claiming.current = null;
      if (!alive.current) return;
      if (desk) {
        setTabletPairing({ deskId: desk.id, deskName: desk.name, lastSync: 0 });
        tellDeskClaimed(desk.id, code);
        set({ kind: "done", name: desk.name });
        leaveSoon();
        return;
      }
      // Not a server code: ask a desk in this browser.
      asked.current = true;
      getTabletLink().sendRaw({ type: "pair-request", code, device: getThisDevice() });
      if (notFoundTimer.current) clearTimeout(notFoundTimer.current);
      notFoundTimer.current = setTimeout(() => {
        if (stateRef.current.kind === "looking") set({ kind: "notfound" });
      }, PAIR_NOT_FOUND_MS);
    },
    [leaveSoon],
  );

  useEffect(() => {
    alive.current = true;
    const link = getTabletLink();
    const off = link.on((msg: LinkMessage) => {
      if (msg.to !== link.selfId) return;
      if (msg.type === "pair-offer") {
        const desk = msg.desk;
        if (!asked.current || !desk || typeof desk.id !== "string" || desk.id !== msg.from) return;
        set({ kind: "confirm", desk: { id: desk.id, name: String(desk.name ?? "") } });
      } else if (msg.type === "pair-done") {
        if (msg.from !== confirmedDesk.current) return;
        const s = stateRef.current;
        if (s.kind === "confirm") set({ kind: "done", name: s.desk.name });
        leaveSoon();
      }
    });
    return () => {
      alive.current = false;
      off();
      if (notFoundTimer.current) clearTimeout(notFoundTimer.current);
      if (leaveTimer.current) clearTimeout(leaveTimer.current);
    };
  }, [leaveSoon]);

  // A code in the address (from the QR image) is filled in and sent at once.
  useEffect(() => {
    const code = new URLSearchParams(search).get("code");
    if (isPairCode(code)) {
      setDigits(code.split(""));
      void submit(code);
    }
    // Once, on arrival.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const apply = (index: number, value: string) => {
    const r = enterDigits(digits, index, value);
    setDigits(r.digits);
    if (r.focus !== null) boxes.current[r.focus]?.focus();
    if (r.submit) void submit(r.submit);
  };

  const onPaste = (index: number, e: ClipboardEvent<HTMLInputElement>) => {
    const text = e.clipboardData.getData("text");
    if (!text) return;
    e.preventDefault();
    apply(index, text);
  };

  const onKeyDown = (index: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Backspace" && digits[index] === "" && index > 0) {
      e.preventDefault();
      boxes.current[index - 1]?.focus();
    }
  };

  const confirm = (desk: DeskIdentity) => {
    setTabletPairing({ deskId: desk.id, deskName: desk.name, lastSync: 0 });
    confirmedDesk.current = desk.id;
    getTabletLink().sendRaw({ type: "pair-confirm", to: desk.id, device: getThisDevice() });
  };

  const unpair = () => {
    if (!pairing) return;
    getTabletLink().sendRaw({ type: "unpair", to: pairing.deskId });
    setTabletPairing(null);
  };

  const entering = state.kind === "enter" || state.kind === "looking" || state.kind === "notfound";

  return (
    <main className="tb-screen tb-pair">
      <div className="tb-pair-head">
        <Link className="tb-back" to="/prompter">
          ‹ Scripts
        </Link>
        <h1 className="tb-title">Pair with desktop</h1>
      </div>

      {pairing && state.kind === "enter" && (
        <div className="tb-card tb-pair-card">
          <span className="status-dot online" aria-hidden="true" />
          <span>
            Paired with <b>{pairing.deskName}</b>
          </span>
          <button type="button" className="tb-btn-quiet" onClick={unpair}>
            Unpair
          </button>
        </div>
      )}

      {entering && (
        <div className="tb-pair-enter">
          <p className="tb-pair-text">
            On your computer, open the Norvela web app and choose <b>Pair a device</b>. Scan the QR code, or type the six
            digits here.
          </p>
          <div className="tb-pair-boxes" role="group" aria-label="Pairing code">
            {digits.map((d, i) => (
              <input
                key={i}
                ref={(el) => {
                  boxes.current[i] = el;
                }}
                className="tb-pair-box"
                style={i === 3 ? { marginLeft: 14 } : undefined}
                inputMode="numeric"
                autoComplete="one-time-code"
                aria-label={"Digit " + (i + 1)}
                autoFocus={i === 0}
                value={d}
                onFocus={(e) => e.currentTarget.select()}
                onChange={(e) => apply(i, e.target.value)}
                onPaste={(e) => onPaste(i, e)}
                onKeyDown={(e) => onKeyDown(i, e)}
              />
            ))}
          </div>
          {state.kind === "looking" ? (
            <p className="tb-pair-status">Looking for your desktop…</p>
          ) : state.kind === "notfound" ? (
            <p className="tb-pair-status is-amber">
              No desktop found with that code. Check the code and that the pairing window is open.
            </p>
          ) : (
            <p className="tb-pair-status">Same Wi-Fi not required.</p>
          )}
        </div>
      )}

      {state.kind === "confirm" && (
        <div className="tb-pair-confirm">
          <p className="tb-pair-question">
            Pair this {getThisDevice().kind} with <b>{state.desk.name}</b>?
          </p>
          <p className="tb-pair-text">
            Scripts you write there will sync here, and you can go live from your desktop. You only do this once.
          </p>
          <div className="tb-pair-actions">
            <button type="button" className="tb-btn-light" onClick={() => confirm(state.desk)}>
              Pair
            </button>
            <button type="button" className="tb-btn-quiet" onClick={() => set({ kind: "enter" })}>
              Cancel
            </button>
          </div>
        </div>
      )}

      {state.kind === "done" && (
        <div className="tb-pair-done">
          <span className="pill pill-sync">
            <span className="dot" />
            PAIRED
          </span>
          <p className="tb-pair-question">
            Paired with <b>{state.name}</b>. Syncing scripts…
          </p>
        </div>
      )}
    </main>
  );
}
