// After a reader claims a desk's server code, it tells that desk so over the account's relay,
// so the desk can say "paired" for this reader and not for every reader of the account it hears.
import { getThisDevice } from "../link/device";
import type { LinkMessage } from "../link/messages";
import { getTabletLink } from "./link";

/** The relay may still be connecting after the claim signed this reader in: the word is repeated. */
export const CLAIM_WORD_EVERY_MS = 1000;
export const CLAIM_WORD_TRIES = 15;

/** Repeats "pair-confirm" with the claimed code to the desk until it answers "pair-done" or the tries run out. */
export function tellDeskClaimed(deskId: string, code: string): void {
  const link = getTabletLink();
  let tries = 0;
  const send = () => {
    if (++tries > CLAIM_WORD_TRIES) return stop();
    link.sendRaw({ type: "pair-confirm", to: deskId, device: getThisDevice(), code });
  };
  const timer = setInterval(send, CLAIM_WORD_EVERY_MS);
  const off = link.on((msg: LinkMessage) => {
    if (msg.type === "pair-done" && msg.from === deskId && msg.to === link.selfId) stop();
  });
  function stop() {
    clearInterval(timer);
    off();
  }
  send();
}
