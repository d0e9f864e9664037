// The foot of the desk's side bar: the account box and the current device.
import { AccountBox } from "./AccountBox";
import { DeviceChip } from "./DeviceChip";
import { useCurrentDevice } from "./link";

export function SidebarFoot({ onPair }: { onPair: () => void }) {
  const view = useCurrentDevice();
  return (
    <>
      <AccountBox />
      <div className="mono-label dk-side-heading">DEVICES</div>
      {view.device ? (
        <div className="dk-side-device">
          <DeviceChip view={view} onClick={onPair} />
          <button type="button" className="dk-link-btn" onClick={onPair}>
            Pair a device
          </button>
        </div>
      ) : (
        <button type="button" className="dk-dashed-chip" onClick={onPair}>
          Pair a tablet
        </button>
      )}
    </>
  );
}
