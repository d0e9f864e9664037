// Motion: the pack's scenes over the script, a live preview, and the title and orbit scenes the user adds.
import { useEffect, useMemo, useRef, useState } from "react";
import { formatDuration } from "../lib/script";
import { deleteMachineFile, getMachineFile, putMachineFile } from "../machine/store";
import { animationLibraryText } from "./animationLibrary";
import { sceneFontCss } from "./media";
import { motionScenes, sceneTimeline, sceneTransitions, type Scene, type SceneExtra, type SceneTransitionId } from "./model";
import { defaultHeadline, factNumber, MOST_PICTURES, picturesRoom, SCENE_COLOURS, SCENE_DESCRIPTIONS, sceneCountLine } from "./motionRules";
import { sceneComposition } from "./scenes";
import { ScenePreview } from "./ScenePreview";
import type { PackStepProps } from "./stepProps";

interface Picture {
  id: string;
  thumb: string;
  data: string;
}

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/** The scene's stored pictures: object addresses for thumbnails, data addresses for the sealed preview frame. */
function useScenePictures(ids: readonly string[]): Picture[] {
  const key = ids.join("\n");
  const [pictures, setPictures] = useState<Picture[]>([]);
  useEffect(() => {
    let live = true;
    const made: string[] = [];
    (async () => {
      const out: Picture[] = [];
      for (const id of key ? key.split("\n") : []) {
        const file = await getMachineFile(id).catch(() => undefined);
        if (!file || !live) continue;
        const thumb = URL.createObjectURL(file.blob);
        made.push(thumb);
        out.push({ id, thumb, data: await readAsDataUrl(file.blob).catch(() => "") });
      }
      if (live) setPictures(out);
    })();
    return () => {
      live = false;
      for (const url of made) URL.revokeObjectURL(url);
    };
  }, [key]);
  return pictures;
}

export function MotionStep({ pack, update, outline, go }: PackStepProps) {
  const scenes = useMemo(
    () => sceneTimeline(outline, pack.facts, pack.extras, pack.transitions),
    [outline, pack.facts, pack.extras, pack.transitions],
  );
  const [picked, setPicked] = useState<string | null>(null);
  const [fonts, setFonts] = useState<string | undefined>(undefined);
  const chooser = useRef<HTMLInputElement>(null);
  const motion = motionScenes(scenes);
  const selected: Scene | undefined = scenes.find((s) => s.id === picked) ?? motion[0] ?? scenes[0];
  const extra = selected?.extra ? pack.extras.find((e) => e.id === selected.extra!.id) : undefined;
  const pictures = useScenePictures(extra?.type === "orbit" ? extra.images : []);

  useEffect(() => {
    let live = true;
    sceneFontCss().then(
      (css) => {
        if (live) setFonts(css);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const number = selected ? factNumber(scenes, selected) : 1;
  const pictureData = pictures.map((p) => p.data).filter(Boolean);
  const pictureKey = pictureData.join("|");
  const page = useMemo(() => {
    if (!selected || selected.type === "talk") return null;
    return sceneComposition(
      selected,
      { width: 1920, height: 1080, brand: pack.brand, images: pictureData, fontCss: fonts, preview: animationLibraryText },
      String(number).padStart(2, "0"),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected, pack.brand, pictureKey, number, fonts]);

  if (!selected) {
    return <p className="cm-empty">This script has nothing to say yet.</p>;
  }

  const section = outline.find((s) => s.index === selected.section);
  const end = scenes.length ? scenes[scenes.length - 1].end : 0;
  const total = Math.max(end, 0.001);

  const addExtra = (type: "title" | "orbit") => {
    const made: SceneExtra = {
      id: crypto.randomUUID(),
      type,
      section: selected.section,
      headline: defaultHeadline(section?.text ?? "", pack.title),
      images: [],
    };
    update((p) => ({ ...p, extras: [...p.extras, made] }));
    setPicked("extra:" + made.id);
  };

  const changeExtra = (id: string, fn: (e: SceneExtra) => SceneExtra) =>
    update((p) => ({ ...p, extras: p.extras.map((e) => (e.id === id ? fn(e) : e)) }));

  const removeExtra = (gone: SceneExtra) => {
    update((p) => {
      const { [("extra:" + gone.id) as string]: _dropped, ...transitions } = p.transitions;
      return { ...p, extras: p.extras.filter((e) => e.id !== gone.id), transitions };
    });
    for (const id of gone.images) void deleteMachineFile(id).catch(() => {});
    setPicked(null);
  };

  const removePicture = (extraId: string, pictureId: string) => {
    changeExtra(extraId, (e) => ({ ...e, images: e.images.filter((i) => i !== pictureId) }));
    void deleteMachineFile(pictureId).catch(() => {});
  };

  const addPictures = async (files: File[], target: SceneExtra) => {
    const room = picturesRoom(target.images.length, files.length);
    const added: string[] = [];
    for (const file of files.slice(0, room)) {
      const id = crypto.randomUUID();
      await putMachineFile({ id, name: file.name, type: file.type, blob: file });
      added.push(id);
    }
    if (added.length === 0) return;
    // Two quick choices must not both fill the same free places.
    update((p) => ({
      ...p,
      extras: p.extras.map((e) => (e.id === target.id ? { ...e, images: [...e.images, ...added].slice(0, MOST_PICTURES) } : e)),
    }));
  };

  const ruler = [0, 0.25, 0.5, 0.75, 1].map((f) => formatDuration(end * f));
  return (
    <div className="cm-body pk-body-motion">
      <div className="cm-col">
        <ScenePreview scene={selected} page={page} sectionText={section?.text ?? ""} />
        <div className="pk-ruler mono-label" aria-hidden="true">
          {ruler.map((t, i) => (
            <span key={i}>{t}</span>
          ))}
        </div>
        <div className="pk-strip" role="group" aria-label="Scenes">
          {scenes.map((s) => (
            <button
              key={s.id}
              type="button"
              title={s.name}
              aria-pressed={s.id === selected.id}
              style={{ flexGrow: Math.max(s.end - s.start, 0) / total, flexBasis: 0, background: SCENE_COLOURS[s.type] }}
              onClick={() => setPicked(s.id)}
            >
              {s.short}
            </button>
          ))}
        </div>
        <div className="pk-legend cm-quiet">
          <span>
            <i className="pk-swatch" style={{ background: SCENE_COLOURS.talk }} />
            Your take
          </span>
          <span>
            <i className="pk-swatch" style={{ background: SCENE_COLOURS.fact }} />
            Fact scene
          </span>
          <span>
            <i className="pk-swatch" style={{ background: SCENE_COLOURS.title }} />
            Title / orbit
          </span>
          <span>{"Timed from your script at " + pack.wpm + " words a minute"}</span>
        </div>
      </div>
      <aside className="cm-aside" aria-label="SELECTED SCENE">
        <h2 className="mono-label cm-meta">SELECTED SCENE</h2>
        <b>{selected.name}</b>
        <p className="cm-quiet">{SCENE_DESCRIPTIONS[selected.type]}</p>
        {selected.type === "talk" && (
          <>
            <b>Add a graphic here</b>
            <div className="cm-row">
              <button type="button" className="cm-btn" onClick={() => addExtra("title")}>
                Title card
              </button>
              <button type="button" className="cm-btn" onClick={() => addExtra("orbit")}>
                Orbit
              </button>
            </div>
            <p className="cm-quiet">
              It takes the first few seconds of this part, with the voice carrying on underneath. Fact scenes come from the facts you tick in Research.
            </p>
          </>
        )}
        {extra && (
          <label className="cm-field">
            <span className="cm-label">Headline</span>
            <textarea
              className="cm-input"
              rows={2}
              value={extra.headline}
              onChange={(e) => {
                const headline = e.target.value;
                changeExtra(extra.id, (x) => ({ ...x, headline }));
              }}
            />
          </label>
        )}
        {extra?.type === "orbit" && (
          <div className="cm-field">
            <span className="cm-label">{"Pictures (" + extra.images.length + " of 6)"}</span>
            <div className="pk-thumbs">
              {pictures.map((p) => (
                <button key={p.id} type="button" title="Click to remove" onClick={() => removePicture(extra.id, p.id)}>
                  <img src={p.thumb} alt="" />
                </button>
              ))}
            </div>
            <input
              ref={chooser}
              type="file"
              accept="image/*"
              multiple
              hidden
              aria-label="Pictures"
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = "";
                void addPictures(files, extra);
              }}
            />
            <button type="button" className="cm-btn" disabled={extra.images.length >= MOST_PICTURES} onClick={() => chooser.current?.click()}>
              Add pictures
            </button>
          </div>
        )}
        {selected.type !== "talk" && (
          <>
            <label className="cm-field">
              <span className="cm-label">Transition in</span>
              <select
                className="cm-input"
                value={selected.transition}
                onChange={(e) => {
                  const id = e.target.value as SceneTransitionId;
                  update((p) => ({ ...p, transitions: { ...p.transitions, [selected.id]: id } }));
                }}
              >
                {sceneTransitions.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.label}
                  </option>
                ))}
              </select>
            </label>
            <div className="cm-field">
              <span className="cm-label">Render engine</span>
              <div className="cm-seg">
                <button type="button" aria-pressed="true">
                  HyperFrames
                </button>
                <button type="button" aria-pressed="false" disabled title="Not available yet">
                  Remotion
                </button>
              </div>
              <p className="cm-quiet">
                HyperFrames turns this exact page into video: free, open source, and it runs on your computer. Remotion isn’t switched on (it needs a paid
                licence for larger teams).
              </p>
            </div>
            {extra && (
              <button type="button" className="cm-link cm-quiet" onClick={() => removeExtra(extra)}>
                Remove this scene
              </button>
            )}
          </>
        )}
        <div className="cm-foot">
          <button type="button" className="cm-btn cm-cta" onClick={() => go("edit")}>
            Add the voice →
          </button>
          <span className="mono-label cm-meta">{sceneCountLine(scenes)}</span>
        </div>
      </aside>
    </div>
  );
}
