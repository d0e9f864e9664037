// The pack's last step: its file table and the save to Documents, a picked folder or a .zip.
import { useEffect, useRef, useState } from "react";
import { outputFormats, packFolderName, type ContentPack, type PackStepId } from "./model";
import {
  downloadPackZip,
  exportPack,
  fileTableRows,
  isPackSaved,
  isWritten,
  packFiles,
  packFilesSignature,
  packSaveMode,
  PackSaveCancelled,
  saveErrorText,
  showPackFolder,
  type PackFileEntry,
} from "./packExport";
import "./packExport.css";

export interface ExportStepProps {
  pack: ContentPack;
  update: (fn: (pack: ContentPack) => ContentPack) => void;
  go: (step: PackStepId) => void;
}

export function ExportStep({ pack, update, go }: ExportStepProps) {
  const signature = packFilesSignature(pack);
  const [list, setList] = useState<{ signature: string; files: PackFileEntry[] } | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [folderPath, setFolderPath] = useState<string | null>(null);
  const busy = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    packFiles(pack).then(
      (files) => {
        // A list that finishes after the pack changed again is dropped.
        if (live) setList({ signature, files });
      },
      (err: unknown) => {
        if (live) setError(saveErrorText(err));
      },
    );
    return () => {
      live = false;
    };
    // The signature names every part of the pack the list is made from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signature]);

  const mode = packSaveMode();
  const name = packFolderName(pack.title, pack.createdAt);
  const shown = list?.files ?? [];
  // Only a list of the pack as it is now may be saved.
  const current = list && list.signature === signature ? list.files : null;
  const saved = isPackSaved(pack);
  const readyCount = shown.filter((f) => f.ready).length;
  const unwritten = shown.length - readyCount;
  const everSaved = pack.exportedAt !== undefined;
  const onOutputs = outputFormats.filter((f) => pack.outputs?.[f.id] && isWritten(pack, f.id));

  async function save(pickAnew: boolean) {
    if (busy.current || !current) return;
    busy.current = true;
    setSaving(true);
    setError("");
    try {
      // Let "Saving…" paint first: handing large files to the host holds the page for a moment.
      await new Promise((ok) => setTimeout(ok, 0));
      const result = await exportPack(pack, current, pickAnew);
      if (mounted.current && result.path) setFolderPath(result.path);
      const at = Date.now();
      update((p) => ({ ...p, folder: result.where, exportedAt: at, step: "export" }));
    } catch (err) {
      if (!(err instanceof PackSaveCancelled) && mounted.current) setError(saveErrorText(err));
    } finally {
      busy.current = false;
      if (mounted.current) setSaving(false);
    }
  }

  async function downloadZip() {
    if (busy.current || !current) return;
    busy.current = true;
    setSaving(true);
    setError("");
    try {
      await downloadPackZip(pack, current);
    } catch (err) {
      if (mounted.current) setError(saveErrorText(err));
    } finally {
      busy.current = false;
      if (mounted.current) setSaving(false);
    }
  }

  const mainLabel = saving
    ? "Saving…"
    : mode === "desktop"
      ? "Save to Documents"
      : mode === "picker"
        ? everSaved
          ? "Save again"
          : "Choose a folder and save"
        : "Download as .zip";
  const rows = fileTableRows(shown, saved);

  return (
    <div className="cm-body pe-body">
      <section className="pe-main">
        <div className="pe-path" data-testid="export-path">
          {mode === "desktop" && (
            <>
              <span>Documents</span>
              <span>›</span>
              <span>Norvela</span>
              <span>›</span>
            </>
          )}
          {mode === "picker" && (
            <>
              <span>Your folder</span>
              <span>›</span>
              <span>Norvela</span>
              <span>›</span>
            </>
          )}
          {mode === "zip" && (
            <>
              <span>Downloads</span>
              <span>›</span>
            </>
          )}
          <b>
            {name}
            {mode === "zip" ? ".zip" : ""}
          </b>
          {mode === "desktop" && folderPath && (
            <button type="button" className="cm-btn pe-reveal" onClick={() => void showPackFolder(folderPath)}>
              Show in folder
            </button>
          )}
        </div>
        <table className="pe-table">
          <thead>
            <tr>
              <th className="mono-label">NAME</th>
              <th className="mono-label">SIZE</th>
              <th className="mono-label">KIND</th>
              <th className="mono-label">STATUS</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i} className={r.folder ? "pe-folder" : undefined}>
                <td style={{ paddingLeft: 8 + r.depth * 22 }}>{r.name}</td>
                <td>{r.size}</td>
                <td>{r.kind}</td>
                <td className={r.status === "READY" || r.status === "SAVED" ? "pe-ok mono-label" : "mono-label"}>{r.status}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
      <aside className="cm-aside pe-aside">
        <div className="mono-label">{saved ? "SAVED" : "READY TO SAVE"}</div>
        <div
          className="pe-meter"
          role="meter"
          aria-label="Files ready"
          aria-valuemin={0}
          aria-valuemax={shown.length}
          aria-valuenow={readyCount}
        >
          <span style={{ width: shown.length === 0 ? 0 : `${(readyCount / shown.length) * 100}%` }} />
        </div>
        <p className="pe-count">
          {readyCount} of {shown.length} files ready
          {unwritten > 0 ? (
            <>
              {`. ${unwritten} not written yet: `}
              <button type="button" className="cm-link pe-inline" onClick={() => go("formats")}>
                write them
              </button>
            </>
          ) : (
            "."
          )}
        </p>
        {pack.folder && <p className="cm-quiet">Last saved to {pack.folder}.</p>}
        <div className="mono-label">POSTING CHECKLIST</div>
        <p className="cm-quiet">Saved as POSTING.md in the folder</p>
        {onOutputs.length === 0 ? (
          <p className="cm-quiet">Nothing written yet.</p>
        ) : (
          <ul className="pe-checklist">
            {onOutputs.map((f) => (
              <li key={f.id}>
                <b>{f.name}</b>
                <span>{f.posting}</span>
              </li>
            ))}
          </ul>
        )}
        <p className="cm-quiet">Your finished videos come from Studio’s export. Drop them into this folder beside their descriptions.</p>
        {error && (
          <div className="cm-error" role="alert">
            {error}
          </div>
        )}
      </aside>
      <div className="cm-foot pe-foot">
        <button type="button" className="cm-btn cm-cta" disabled={saving || !current || readyCount === 0} onClick={() => void save(false)}>
          {mainLabel}
        </button>
        {mode !== "zip" && (
          <button type="button" className="cm-link" disabled={saving || !current} onClick={() => void downloadZip()}>
            Download as .zip instead
          </button>
        )}
        {mode === "picker" && everSaved && (
          <button type="button" className="cm-link" disabled={saving || !current} onClick={() => void save(true)}>
            Save to a different folder
          </button>
        )}
        {mode === "picker" && (
          <p className="cm-quiet pe-note">
            Pick your Documents folder once. Packs go in a “Norvela” folder inside it, and it’s remembered after that.
          </p>
        )}
      </div>
    </div>
  );
}
