// The reader's end of the desk link: one bus in the role "tab" that applies what
// the paired desk sends and carries the prompter's state back to it.
import { useSyncExternalStore } from "react";
import { writeStored } from "../lib/stored";
import type { Script } from "../library/scripts";
import { EMPTY_LINK_SNAPSHOT, LinkBus, type LinkSnapshot } from "../link/bus";
import { DEVICE_KEY, followThisDeviceName, getThisDevice } from "../link/device";
import { isValidRemoteCommand, type LinkMessage, type PrompterState, type RemoteCommand } from "../link/messages";
import { attachRelay } from "../link/relay";
import { RELAY_SIGN_IN } from "../account/session";
import {
  TABLET_SAMPLE_ID,
  readTabletPairing,
  readTabletScripts,
  setTabletPairing,
  touchPairing,
  upsertTabletScript,
  writeTabletScripts,
} from "./store";

export const STATE_BODY_REFRESH_MS = 15000;

function isScript(v: unknown): v is Script {
  const s = v as Script;
  return !!s && typeof s === "object" && typeof s.id === "string" && s.id !== "" && typeof s.updatedAt === "number";
}

export type CommandHandler = (cmd: RemoteCommand) => void;

let link: LinkBus | null = null;
let prompterSink: CommandHandler | null = null;
let shellSink: CommandHandler | null = null;
let lastBody: string | null = null;
let lastBodyAt = 0;

export function setPrompterCommandHandler(handler: CommandHandler | null): void {
  prompterSink = handler;
}

export function setShellCommandHandler(handler: CommandHandler | null): void {
  shellSink = handler;
}

/**
 * The reader's list after a desk's full sync: deleted ids (and the sample, once the desk
 * sends anything) leave; each sent script is merged by `mergeNewer`, new ones in front in
 * the order the rule would put them. The same list when nothing changes.
 */
export function syncedList(list: Script[], scripts: Script[], deleted: string[]): Script[] {
  const gone = new Set(deleted);
  if (scripts.length > 0) gone.add(TABLET_SAMPLE_ID);
  const kept = list.filter((s) => !gone.has(s.id));
  const at = new Map<string, number>();
  kept.forEach((s, i) => at.set(s.id, i));
  let next = kept.length === list.length ? list : kept;
  const added: Script[] = [];
  const addedAt = new Map<string, number>();
  for (const s of scripts) {
    const i = at.get(s.id);
    if (i !== undefined) {
      if (next[i].updatedAt >= s.updatedAt) continue;
      if (next === list) next = list.slice();
      next[i] = s;
      continue;
    }
    const j = addedAt.get(s.id);
    if (j === undefined) {
      addedAt.set(s.id, added.length);
      added.push(s);
    } else if (added[j].updatedAt < s.updatedAt) added[j] = s;
  }
  // mergeNewer puts each new one in front of the ones before it.
  return added.length ? [...added.reverse(), ...next] : next;
}

function applySync(scripts: Script[], deleted: string[]): void {
  const list = readTabletScripts();
  if (syncedList(list, scripts, deleted) !== list) writeTabletScripts((cur) => syncedList(cur, scripts, deleted));
}

function handleMessage(bus: LinkBus, msg: LinkMessage): void {
  switch (msg.type) {
    case "sync": {
      const scripts = Array.isArray(msg.scripts) ? msg.scripts.filter(isScript) : [];
      const deleted = Array.isArray(msg.deleted) ? msg.deleted.filter((d) => typeof d === "string") : [];
      applySync(scripts, deleted);
      touchPairing();
      break;
    }
    case "upsert":
      if (isScript(msg.script)) upsertTabletScript(msg.script);
      touchPairing();
      break;
    case "remove": {
      const id = msg.id;
      if (readTabletScripts().some((s) => s.id === id)) writeTabletScripts((cur) => cur.filter((s) => s.id !== id));
      touchPairing();
      break;
    }
    case "rename": {
      if (typeof msg.name !== "string") break;
      const device = { ...getThisDevice(), name: msg.name };
      writeStored(DEVICE_KEY, device);
      bus.selfName = msg.name;
      bus.setSelfDevice(device);
      break;
    }
    case "unpair":
      setTabletPairing(null);
      break;
    case "cmd": {
      // Values are checked here: a stray pace or size must not reach the prompter.
      if (!isValidRemoteCommand(msg.cmd)) break;
      const sink = prompterSink ?? shellSink;
      sink?.(msg.cmd);
      break;
    }
    default:
      break;
  }
}

/** The reader's link, made on first call and kept for the page's life. */
export function getTabletLink(): LinkBus {
  if (link) return link;
  const device = getThisDevice();
  const bus = new LinkBus("tab", device.id, device.name, () => {
    const p = readTabletPairing();
    return p ? [p.deskId] : [];
  });
  bus.setSelfDevice(device);
  // The name a desk opened later in this profile gives the reader reaches the link at once.
  followThisDeviceName((next) => {
    bus.selfName = next.name;
    bus.setSelfDevice(next);
  });
  // An unpaired reader takes the first desk it hears on the account's relay.
  bus.onRemotePeer((peer) => {
    if (peer.role === "desk" && !readTabletPairing()) {
      setTabletPairing({
        deskId: peer.id,
        deskName: typeof peer.name === "string" ? peer.name : "",
        lastSync: Date.now(),
      });
    }
  });
  bus.on((msg) => handleMessage(bus, msg));
  link = bus;
  attachRelay(bus, device.id, RELAY_SIGN_IN);
  return bus;
}

const subscribeLink = (cb: () => void) => getTabletLink().subscribe(cb);
const linkSnapshot = () => getTabletLink().getSnapshot();
const emptySnapshot = () => EMPTY_LINK_SNAPSHOT;

/** The link's published peers and muted flag (the empty snapshot outside a browser). */
export function useTabletLinkState(): LinkSnapshot {
  return useSyncExternalStore(subscribeLink, linkSnapshot, emptySnapshot);
}

/** The prompter's state to the paired desk; the body only when it changed or every 15 s. */
export function sendPrompterState(state: PrompterState | null): void {
  const pairing = readTabletPairing();
  if (!pairing) return;
  const bus = getTabletLink();
  let out: PrompterState | null = state;
  if (state) {
    const now = Date.now();
    if (state.body !== lastBody || now - lastBodyAt > STATE_BODY_REFRESH_MS) {
      // Only a body that actually left counts as sent.
      if (!bus.isMuted()) {
        lastBody = state.body;
        lastBodyAt = now;
      }
    } else {
      out = { ...state, body: "" };
    }
  }
  bus.send({ type: "state", to: pairing.deskId, state: out });
}
