// The "/studio/:id" route: loads one edit and its takes, keeps the takes fresh while the
// editor is open, and shows the editor (or a note when the edit isn't on this device).
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { Link, useParams } from "react-router";
import { getProject, getTake, useStudioVersion, type Project, type Take } from "../record/studioDb";
import { takeChanged } from "./editor/rules";
import { StudioEditor } from "./editor/StudioEditor";

type TakeMapState = ReadonlyMap<string, Take>;

/** Re-reads the held takes on every Studio store change and swaps in those that moved on. */
export function TakeRefresher(props: { takes: TakeMapState; setTakes: Dispatch<SetStateAction<TakeMapState>> }) {
  const version = useStudioVersion();
  const held = useRef(props.takes);
  held.current = props.takes;
  const { setTakes } = props;
  useEffect(() => {
    let open = true;
    const ids = [...held.current.keys()];
    void Promise.all(ids.map((id) => getTake(id).catch(() => undefined))).then((stored) => {
      if (!open) return;
      const fresh = stored.filter((t, k): t is Take => !!t && !!held.current.get(ids[k]) && takeChanged(held.current.get(ids[k])!, t));
      if (fresh.length === 0) return;
      setTakes((m) => {
        const next = new Map(m);
        for (const t of fresh) next.set(t.id, t);
        return next;
      });
    });
    return () => {
      open = false;
    };
  }, [version, setTakes]);
  return null;
}

export function EditorPage() {
  const { id = "" } = useParams();
  const [project, setProject] = useState<Project | null | undefined>(undefined);
  const [takes, setTakes] = useState<TakeMapState>(() => new Map());

  useEffect(() => {
    let open = true;
    setProject(undefined);
    (async () => {
      const p = await getProject(id).catch(() => undefined);
      if (!p) {
        if (open) setProject(null);
        return;
      }
      const map = new Map<string, Take>();
      for (const clip of p.clips) {
        const take = await getTake(clip.takeId).catch(() => undefined);
        if (take) map.set(take.id, take);
      }
      if (!open) return;
      setTakes(map);
      setProject(p);
    })();
    return () => {
      open = false;
    };
  }, [id]);

  if (project === null) {
    return (
      <main className="st-editor st-missing">
        <p>
          That edit isn’t on this device. <Link to="/studio">Back to Studio</Link>
        </p>
      </main>
    );
  }
  if (project === undefined) return <main className="st-editor" />;
  return (
    <>
      <TakeRefresher takes={takes} setTakes={setTakes} />
      <StudioEditor key={project.id} initial={project} takes={takes} setTakes={setTakes} />
    </>
  );
}

export default EditorPage;
