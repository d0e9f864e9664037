// Asks before the page closes while it holds work the device hasn't stored: whatever
// waits in memory only is lost with the page.

/** Says whether its part of the page holds such work; it may start saving it as it is asked. */
export type HoldsUnstored = () => boolean;

const holders = new Set<HoldsUnstored>();
let listening = false;

function onBeforeUnload(e: BeforeUnloadEvent): void {
  let hold = false;
  // Every holder is asked, so each can start storing what it holds even when another already holds.
  for (const holds of [...holders]) hold = holds() || hold;
  if (!hold) return;
  e.preventDefault();
  // Older browsers ask only when this is set.
  e.returnValue = "";
}

/** Has the page ask before it closes while `holds` says so; returns the release. */
export function askBeforeLeavingWhile(holds: HoldsUnstored): () => void {
  holders.add(holds);
  if (!listening && typeof window !== "undefined") {
    listening = true;
    window.addEventListener("beforeunload", onBeforeUnload);
  }
  return () => {
    holders.delete(holds);
  };
}
