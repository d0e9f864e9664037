import { useState } from "react";
import { Link } from "react-router";
import { SITE_BASE } from "../lib/platform";
import { lateComponent } from "../lib/lateComponent";

// The account and the device come just after the library has painted: they bring sync and the desk link.
const SidebarFoot = lateComponent(() => import("./SidebarFoot").then((m) => m.SidebarFoot));

/** "all", "recent", or "f:" followed by a folder name. */
export type LibraryFilter = string;

export interface DeskSidebarProps {
  folders: string[];
  counts: Record<string, number>;
  total: number;
  active: LibraryFilter;
  onSelect: (filter: LibraryFilter) => void;
  onNewScript: () => void;
  onNewFolder: (name: string) => void;
  onPair: () => void;
  minimal?: boolean;
}

export function DeskSidebar({ folders, counts, total, active, onSelect, onNewScript, onNewFolder, onPair, minimal = false }: DeskSidebarProps) {
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");

  const entry = (filter: LibraryFilter, label: string, count?: number) => (
    <button
      key={filter}
      type="button"
      className={"dk-nav-item" + (active === filter ? " is-current" : "")}
      aria-current={active === filter ? "page" : undefined}
      onClick={() => onSelect(filter)}
    >
      <span className="dk-nav-label">{label}</span>
      {count !== undefined && <span className="dk-nav-count">{count}</span>}
    </button>
  );

  const closeField = () => {
    setAdding(false);
    setName("");
  };

  return (
    <aside className="dk-side">
      <div className="dk-side-top">
        <a className="dk-brand" href={SITE_BASE} title="Norvela home">
          <span className="dk-red-dot" aria-hidden="true" />
          Norvela
        </a>
        <button type="button" className="btn btn-primary btn-sm dk-side-new" onClick={onNewScript}>
          + New script
        </button>
      </div>
      <nav className="dk-side-nav" aria-label="Library">
        {entry("all", "All scripts", minimal ? undefined : total)}
        {!minimal && (
          <>
            {entry("recent", "Recently edited")}
            <Link className="dk-nav-item" to="/studio">
              <span className="dk-nav-label">Studio</span>
              <span className="dk-nav-rec" aria-hidden="true">
                ●
              </span>
            </Link>
            <Link className="dk-nav-item" to="/machine/packs" title="Have a script read aloud by AI voices, or made into a podcast">
              <span className="dk-nav-label">AI voices &amp; podcasts</span>
            </Link>
            <Link className="dk-nav-item" to="/machine">
              <span className="dk-nav-label">Zazavov Ezazare</span>
            </Link>
            {folders.length > 0 && (
              <>
                <div className="mono-label dk-side-heading">FOLDERS</div>
                {folders.map((f) => entry("f:" + f, f, counts[f] ?? 0))}
              </>
            )}
          </>
        )}
        {adding ? (
          <input
            className="dk-input dk-folder-field"
            placeholder="Folder name"
            aria-label="Folder name"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
            onBlur={closeField}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                const trimmed = name.trim();
                if (trimmed) {
                  onNewFolder(trimmed);
                  closeField();
                }
              } else if (e.key === "Escape") {
                e.preventDefault();
                closeField();
              }
            }}
          />
        ) : (
          <button type="button" className="dk-nav-item dk-nav-add" onClick={() => setAdding(true)}>
            + New folder
          </button>
        )}
      </nav>
      <div className="dk-side-bottom">
        <SidebarFoot onPair={onPair} />
      </div>
    </aside>
  );
}
