// The assistant area's frame: side bar with the memory and key cards, the key dialog,
// and the context every page of the area receives.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Link, NavLink, Outlet } from "react-router";
import { DevPanel } from "../frame/DevPanel";
import type { ContentPack } from "../packs/model";
import { ClaudeKeyDialog } from "./ClaudeKeyDialog";
import type { MachineContext } from "./context";
import { learnedCount, memoryPercent, memoryText } from "./memory";
import { packProgressLabel } from "./packFromScript";
import { useChannel, useClaudeKey, usePacks, type ChannelRecord } from "./store";
import "./machine.css";

export const MACHINE_TITLE = "Zazavov Ezazare · Norvela";

export function learnedLine(n: number): string {
  if (n === 0) return "Nothing learned yet. It grows as you rate ideas and results.";
  return `Learned ${n} ${n === 1 ? "thing" : "things"} from your feedback`;
}

export function MemoryCard({ channel }: { channel: ChannelRecord }) {
  const n = learnedCount(channel);
  const percent = memoryPercent(channel);
  return (
    <div className="cm-side-card">
      <div className="mono-label cm-meta">MEMORY</div>
      <div className="cm-meter" role="meter" aria-label="Memory" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <span style={{ width: percent + "%" }} />
      </div>
      <div className="cm-side-note">{learnedLine(n)}</div>
    </div>
  );
}

function PackEntry({ pack }: { pack: ContentPack }) {
  const label = packProgressLabel(pack);
  return (
    <NavLink className="cm-nav-item" to={"/machine/pack/" + pack.id}>
      <span className="cm-nav-label">{pack.title}</span>
      <span className={"cm-nav-count" + (pack.exportedAt ? " is-ready" : "")}>{label}</span>
    </NavLink>
  );
}

export function MachineLayout() {
  const [loadError, setLoadError] = useState("");
  const { channel, update } = useChannel((err) => setLoadError(err instanceof Error ? err.message : String(err)));
  const packs = usePacks();
  const [storedKey] = useClaudeKey();
  // Anything but a text in the store counts as no key.
  const claudeKey = typeof storedKey === "string" ? storedKey : "";
  const [keyOpen, setKeyOpen] = useState(false);

  useEffect(() => {
    document.title = MACHINE_TITLE;
  }, []);

  const memory = useMemo(() => (channel ? memoryText(channel) : ""), [channel]);
  const needKey = useCallback(() => {
    if (claudeKey) return claudeKey;
    setKeyOpen(true);
    return undefined;
  }, [claudeKey]);

  const context: MachineContext | null = channel ? { channel, update, claudeKey, needKey, memory } : null;
  const ideas = channel?.ideas.length ?? 0;
  const planned = channel?.plan.length ?? 0;

  return (
    <div className="cm theme-auto cm-frame">
      <aside className="cm-side">
        <Link className="cm-brand" to="/app" title="Back to your scripts">
          <span className="cm-mark" aria-hidden="true" />
          Norvela
        </Link>
        <nav className="cm-nav" aria-label="Zazavov Ezazare">
          <NavLink className="cm-nav-item" to="/app" end>
            <span className="cm-nav-label">All scripts</span>
          </NavLink>
          <NavLink className="cm-nav-item" to="/studio" end>
            <span className="cm-nav-label">Studio</span>
          </NavLink>
          <div className="mono-label cm-side-heading">ZAZAVOV EZAZARE</div>
          <NavLink className="cm-nav-item" to="/machine/brief">
            <span className="cm-nav-label">Brief &amp; memory</span>
          </NavLink>
          <NavLink className="cm-nav-item" to="/machine/discover">
            <span className="cm-nav-label">What’s working</span>
            {ideas > 0 && <span className="cm-nav-count">{ideas}</span>}
          </NavLink>
          <NavLink className="cm-nav-item" to="/machine/plan">
            <span className="cm-nav-label">Content plan</span>
            {planned > 0 && <span className="cm-nav-count">{planned}</span>}
          </NavLink>
          <div className="mono-label cm-side-heading">PACKS</div>
          {packs.map((pack) => (
            <PackEntry key={pack.id} pack={pack} />
          ))}
          <NavLink className="cm-nav-item cm-nav-quiet" to="/machine/packs">
            <span className="cm-nav-label">+ New pack from script</span>
          </NavLink>
        </nav>
        {channel && <MemoryCard channel={channel} />}
        <button type="button" className="cm-side-card cm-key-card" onClick={() => setKeyOpen(true)}>
          <span className="cm-key-head">
            <span className={"cm-dot " + (claudeKey ? "is-on" : "is-off")} aria-hidden="true" />
            Your Claude key
          </span>
          <span className="cm-side-note">{claudeKey ? "Connected on this device" : "Add it to switch the AI on"}</span>
        </button>
      </aside>
      <main className="cm-main">
        {loadError && !channel && (
          <div className="cm-error" role="alert">
            {loadError}
          </div>
        )}
        {context && <Outlet context={context} />}
      </main>
      {keyOpen && <ClaudeKeyDialog onClose={() => setKeyOpen(false)} />}
      <DevPanel />
    </div>
  );
}
