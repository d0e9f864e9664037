import type { CurrentDeviceView } from "./link";
import { agoText } from "./agoText";
import { DeviceGlyph } from "./DeviceGlyph";

export { agoText };

export interface DeviceChipProps {
  view: CurrentDeviceView;
  pill?: boolean;
  onClick?: () => void;
}

/** The current reader: its kind, name, when it was last seen and its link state. */
export function DeviceChip({ view, pill = false, onClick }: DeviceChipProps) {
  const device = view.device;
  if (!device) return null;
  const state = view.state === "none" ? "offline" : view.state;
  const lastSeen = view.peer?.lastSeen ?? device.lastSeen;
  const dot = state === "connected" ? "online" : state;
  return (
    <button
      type="button"
      className={"dk-chip dk-chip-" + state + (pill ? " dk-chip-pill" : "")}
      title={state === "connected" ? "Online" : state}
      onClick={onClick}
    >
      <DeviceGlyph kind={device.kind} />
      <span className="dk-chip-name">
        {device.name}
        {state === "offline" && typeof lastSeen === "number" ? " · " + agoText(lastSeen) : ""}
      </span>
      <span className={"status-dot " + dot} aria-hidden="true" />
    </button>
  );
}
