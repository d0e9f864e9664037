// Going live from the desk: the button's action, its tooltip and whether it is
// blocked, and the toast that says the reader is back after a drop.
import { useCallback, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { sendCommand, useCurrentDevice, type CurrentDeviceView } from "./link";
import { PairDialog } from "./PairDialogLazy";
import "./link.css";

export interface GoLive {
  go: (scriptId: string) => void;
  view: CurrentDeviceView;
  blocked: boolean;
  title: string;
  modals: ReactNode;
}

/** The go-live button's tooltip for a device view. */
export function goLiveTitle(view: CurrentDeviceView): string {
  const name = view.device?.name ?? "";
  if (!view.device) return "Pair a tablet first";
  if (view.state === "connected") return "Open the prompter on " + name;
  return name + " is " + (view.state === "reconnecting" ? "reconnecting" : "offline") + ". Open Norvela on it.";
}

export function liveRemotePath(deviceId: string): string {
  return "/app/live?device=" + encodeURIComponent(deviceId);
}

/** Starts the prompter on the current reader and opens the live remote; pairs first when there is none. */
export function useGoLive(): GoLive {
  const view = useCurrentDevice();
  const navigate = useNavigate();
  const [pairing, setPairing] = useState(false);
  const go = useCallback(
    (scriptId: string) => {
      if (!view.device) {
        setPairing(true);
        return;
      }
      if (view.state !== "connected") return;
      sendCommand(view.device.id, { action: "golive", scriptId });
      navigate(liveRemotePath(view.device.id));
    },
    [view.device, view.state, navigate],
  );
  return {
    go,
    view,
    blocked: !!view.device && view.state !== "connected",
    title: goLiveTitle(view),
    modals: pairing ? <PairDialog onClose={() => setPairing(false)} /> : null,
  };
}

/** A return counts as a drop worth telling only after this long away. */
export const BACK_IN_SYNC_MIN_DOWN_MS = 3500;

/** "Back in sync with …" while the link still marks the current reader's return. */
export function BackInSyncToast(): ReactNode {
  const { device, peer } = useCurrentDevice();
  const back = peer?.backInSync;
  if (!device || !back || back.downMs < BACK_IN_SYNC_MIN_DOWN_MS) return null;
  return (
    <div className="dk-toast" role="status">
      <span className="status-dot online" aria-hidden="true" />
      <span>
        <b>{"Back in sync with " + device.name + "."}</b> <span>{"Offline " + Math.round(back.downMs / 1000) + "s · nothing missed"}</span>
      </span>
    </div>
  );
}
