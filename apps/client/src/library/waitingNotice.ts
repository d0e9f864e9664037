// What the reader's list says while scripts wait in memory for the code that stores them,
// which the network went before bringing: nothing is refused, and nothing is lost.
import type { LibrarySaveProblem } from "./scripts";

export function waitingText(p: LibrarySaveProblem): string {
  const one = p.unsaved === 1;
  const n = one ? "1 script isn’t" : `${p.unsaved.toLocaleString("en-GB")} scripts aren’t`;
  return `${n} saved on this device yet: ${one ? "it is" : "they are"} stored once the connection is back.`;
}
