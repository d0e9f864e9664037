// Which device a crew hub is. Each tab of the hub has an address of its own, but the
// takes a camera films for it are owed to the device, whichever of its tabs is open.

/** A hub as a camera knows it: its tab's address, and its device once the hub has named it. */
export interface HubRef {
  id: string;
  device?: string;
}

/** The device a hub named, when its address bears it out (the device's id, or that id and a tab's own suffix). */
export function claimedHubDevice(address: string, claimed: unknown): string | null {
  if (typeof claimed !== "string" || !claimed || claimed.includes("~")) return null;
  return address === claimed || address.startsWith(claimed + "~") ? claimed : null;
}

/**
 * Whether a take filmed for the hub at `owedTo` (its address, and its device when known)
 * goes to `hub` now. A take kept by an older version names only the tab's address: it goes
 * to another tab of that address's device, once that tab has named its device.
 */
export function owedToHub(owedTo: { hubId?: string; hubDevice?: string }, hub: HubRef): boolean {
  if (owedTo.hubId !== undefined && owedTo.hubId === hub.id) return true;
  if (!hub.device) return false;
  if (owedTo.hubDevice) return owedTo.hubDevice === hub.device;
  return !!owedTo.hubId && claimedHubDevice(owedTo.hubId, hub.device) === hub.device;
}
