// The desk's pairing dialog: a code (the server's when signed in, else one for
// this browser), its QR image, the same-browser handshake, and the paired devices.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import QRCode from "qrcode";
import { requestPairCode, useAuth } from "../account/auth";
import { SignInForm } from "../account/SignInForm";
import { inDesktopWindow } from "../lib/platform";
import { DeskModal } from "./DeskModal";
import { DeviceGlyph } from "./DeviceGlyph";
import { agoText } from "./agoText";
import type { LinkPeer } from "../link/bus";
import {
  addDeskDevice,
  getDeskLink,
  renameDevice,
  unpairDevice,
  useDeskDeviceList,
  useDeskLinkState,
} from "./link";
import type { PairedDevice } from "../link/device";
import type { LinkMessage } from "../link/messages";
import { LOCAL_CODE_LIFE_MS, codeLifeText, localPairCode, pairAddress } from "../link/pairing/code";
import "./link.css";

export { LOCAL_CODE_LIFE_MS, localPairCode } from "../link/pairing/code";

export interface PairDialogBanner {
  id: string;
  name: string;
  done: boolean;
}

interface CodeState {
  code: string;
  drawnAt: number;
  life: number;
  server: boolean;
}

export const PAIR_DIALOG_TITLE = "Pair a tablet or phone";

const QR_OPTIONS = { margin: 0, width: 400, color: { dark: "#111111", light: "#ffffff" } };

function freshLocal(): CodeState {
  return { code: localPairCode(), drawnAt: Date.now(), life: LOCAL_CODE_LIFE_MS, server: false };
}

export function PairDialog({ onClose }: { onClose: () => void }) {
  const auth = useAuth();
  const token = auth?.token ?? null;
  const devices = useDeskDeviceList();
  const { peers } = useDeskLinkState();
  const [code, setCode] = useState<CodeState>(freshLocal);
  const [sameBrowser, setSameBrowser] = useState(false);
  const [banner, setBanner] = useState<PairDialogBanner | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [qr, setQr] = useState("");
  const [now, setNow] = useState(() => Date.now());

  const codeRef = useRef(code);
  codeRef.current = code;
  const tokenRef = useRef(token);
  tokenRef.current = token;
  const drawSeq = useRef(0);
  // Readers this dialog offered itself to: only they may confirm.
  const offered = useRef(new Set<string>());
  const alive = useRef(true);

  /** A local code at once; the server's replaces it when signed in and it arrives. */
  const draw = useCallback(() => {
    const seq = ++drawSeq.current;
    const local = freshLocal();
    setCode(local);
    setNow(local.drawnAt);
    if (!tokenRef.current) return;
    const link = getDeskLink();
    requestPairCode({ id: link.selfId, name: link.selfName }).then(
      (answer) => {
        if (!alive.current || seq !== drawSeq.current || !/^\d{6}$/.test(answer.code) || !(answer.expiresInSec > 0)) return;
        const at = Date.now();
        setCode({ code: answer.code, drawnAt: at, life: answer.expiresInSec * 1000, server: true });
        setNow(at);
      },
      () => {
        // The local code stays: pairing still works in this browser.
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // On opening and on every change of sign-in.
  useEffect(() => {
    draw();
  }, [token, draw]);

  // The clock, and a new code when this one's life is up.
  useEffect(() => {
    const timer = setInterval(() => {
      const t = Date.now();
      setNow(t);
      const c = codeRef.current;
      if (t - c.drawnAt >= c.life) draw();
    }, 1000);
    return () => clearInterval(timer);
  }, [draw]);

  useEffect(() => {
    let stale = false;
    QRCode.toDataURL(pairAddress(window.location.origin, code.code), QR_OPTIONS).then(
      (url) => {
        if (!stale) setQr(url);
      },
      () => {
        if (!stale) setQr("");
      },
    );
    return () => {
      stale = true;
    };
  }, [code.code]);

  // The same-browser handshake, and the word of a reader that claimed the server code.
  useEffect(() => {
    const link = getDeskLink();
    return link.on((msg: LinkMessage) => {
      if (msg.type === "pair-request") {
        const device = msg.device;
        if (msg.code !== codeRef.current.code || !device || typeof device !== "object" || device.id !== msg.from) return;
        offered.current.add(msg.from);
        setBanner({ id: device.id, name: String(device.name ?? ""), done: false });
        link.sendRaw({ type: "pair-offer", to: msg.from, desk: { id: link.selfId, name: link.selfName } });
      } else if (msg.type === "pair-confirm") {
        const device = msg.device;
        // A reader of this browser that was offered this desk, or one that claimed the server's code
        // shown here. A reader of this account that the relay adds by itself is listed without a word:
        // the user didn't pair it here.
        const c = codeRef.current;
        const claimed = c.server && typeof msg.code === "string" && msg.code === c.code;
        if (msg.to !== link.selfId || !(offered.current.has(msg.from) || claimed)) return;
        if (!device || typeof device !== "object" || device.id !== msg.from) return;
        offered.current.delete(msg.from);
        const entry = addDeskDevice(device);
        link.sendRaw({ type: "pair-done", to: msg.from });
        setBanner({ id: entry.id, name: entry.name, done: true });
        draw();
      }
    });
  }, [draw]);


  const signedOutGate = !auth && !sameBrowser;
  const remaining = codeLifeText(code.life - (now - code.drawnAt));

  return (
    <DeskModal onClose={onClose} label={PAIR_DIALOG_TITLE}>
      <div className="dk-modal-head">
        <h2>{PAIR_DIALOG_TITLE}</h2>
        <button type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
          Close
        </button>
      </div>
      {signedOutGate ? (
        <div className="dk-pair-signin">
          <p className="dk-modal-hint">
            <b>Sign in first.</b> Pairing links your tablet or phone to your account, so it works on any network. It takes a
            minute, and your scripts will sync too.
          </p>
          <SignInForm look="desk" />
          {/* The desktop window has no other tabs to pair. */}
          {!inDesktopWindow() && (
            <button type="button" className="dk-link-btn" onClick={() => setSameBrowser(true)}>
              Pair another tab in this browser instead
            </button>
          )}
        </div>
      ) : (
        <div className="dk-pair-code">
          <div className="dk-pair-qr">
            {qr ? <img src={qr} alt="Pairing QR code" width={190} height={190} /> : <div className="dk-pair-qr-empty" />}
          </div>
          <div className="dk-pair-steps">
            <ol>
              <li>
                <span className="dk-pair-num">01</span> Open Norvela on your tablet or phone.
              </li>
              <li>
                <span className="dk-pair-num">02</span> Tap <b>Pair with desktop</b> and point it at this code.
              </li>
            </ol>
            <div className="mono-label dk-pair-or">OR ENTER THIS CODE</div>
            <div className="dk-pair-digits" role="group" aria-label={"Pairing code " + code.code.split("").join(" ")}>
              {[0, 1].map((g) => (
                <span className="dk-pair-group" key={g}>
                  {code.code
                    .slice(g * 3, g * 3 + 3)
                    .split("")
                    .map((d, i) => (
                      <span className="dk-pair-digit" key={i}>
                        {d}
                      </span>
                    ))}
                </span>
              ))}
            </div>
            <p className="dk-pair-note">
              {code.server
                ? "Works on any network. Code refreshes in " + remaining + "."
                : "Works in this browser only. Sign in to pair across networks. Refreshes in " + remaining + "."}
            </p>
          </div>
        </div>
      )}
      {banner && (
        <div className="dk-pair-banner" role="status">
          <span className="status-dot online" aria-hidden="true" />
          {banner.done ? (
            <span>
              <b>{banner.name} paired.</b> Scripts are syncing now.
            </span>
          ) : (
            <span>
              <b>{banner.name} found.</b> Waiting for you to confirm on the device…
            </span>
          )}
        </div>
      )}
      <div className="mono-label dk-side-heading">YOUR DEVICES</div>
      {devices.length === 0 ? (
        <p className="dk-pair-none">No devices yet. Pair one to sync scripts and go live.</p>
      ) : (
        <ul className="dk-pair-devices">
          {devices.map((d) => (
            <DeviceRow
              key={d.id}
              device={d}
              peer={peers[d.id]}
              renaming={renaming === d.id}
              onRename={() => setRenaming(d.id)}
              onRenameEnd={() => setRenaming(null)}
            />
          ))}
        </ul>
      )}
    </DeskModal>
  );
}

export function deviceStatusText(device: PairedDevice, peer: LinkPeer | undefined, now = Date.now()): string {
  if (peer?.state === "connected") return "Online";
  if (peer?.state === "reconnecting") return "Reconnecting";
  return "Last seen " + agoText(peer?.lastSeen ?? device.lastSeen, now);
}

function DeviceRow({
  device,
  peer,
  renaming,
  onRename,
  onRenameEnd,
}: {
  device: PairedDevice;
  peer: LinkPeer | undefined;
  renaming: boolean;
  onRename: () => void;
  onRenameEnd: () => void;
}) {
  const connected = peer?.state === "connected";
  const dot = connected ? "online" : peer?.state === "reconnecting" ? "reconnecting" : "offline";
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      const name = e.currentTarget.value.trim();
      if (name) renameDevice(device.id, name);
      onRenameEnd();
    } else if (e.key === "Escape") {
      // Ends the renaming only; the dialog stays open.
      e.preventDefault();
      e.stopPropagation();
      onRenameEnd();
    }
  };
  return (
    <li className="dk-pair-device">
      <span className={connected ? "dk-pair-glyph" : "dk-pair-glyph is-muted"}>
        <DeviceGlyph kind={device.kind} size="md" />
      </span>
      <div className="dk-pair-device-main">
        {renaming ? (
          <input
            className="dk-input dk-pair-rename"
            aria-label="Device name"
            autoFocus
            defaultValue={device.name}
            onKeyDown={onKey}
            onBlur={onRenameEnd}
          />
        ) : (
          <div className="dk-pair-device-name">{device.name}</div>
        )}
        <div className="dk-pair-device-meta">{device.model + " · v" + device.appVersion}</div>
      </div>
      <span className="dk-pair-status">
        <span className={"status-dot " + dot} aria-hidden="true" />
        {deviceStatusText(device, peer)}
      </span>
      <button type="button" className="dk-link-btn" onClick={onRename}>
        Rename
      </button>
      <button type="button" className="dk-link-btn" onClick={() => unpairDevice(device.id)}>
        Remove
      </button>
    </li>
  );
}
