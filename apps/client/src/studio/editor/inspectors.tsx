// The inspectors under the preview: what the selected b-roll, take, layout section, rest of
// the video, music or voice-over line can be set to, and the camera's lining-up message.
import type { Dispatch, SetStateAction } from "react";
import {
  angleFileId,
  deleteStudioFile,
  projectBubble,
  projectScreen,
  type BubbleSettings,
  type Clip,
  type Project,
  type Take,
  type VoiceOver,
} from "../../record/studioDb";
import { aiVoices, MY_VOICE_ID } from "../../voices/voices";
import { availableLayouts, clipTimeOf, layoutLabel, type EditPlan } from "../plan";
import { Group } from "./controls";
import { mmss, moveClip, nudgeOffset, shorten, type EditorSelection } from "./rules";

function voiceName(voice: string): string {
  if (voice === MY_VOICE_ID) return "My voice";
  return aiVoices.find((v) => v.id === voice)?.name ?? voice;
}

const syncText = {
  sound: "lined up by sound",
  clock: "lined up by the devices’ clocks",
  none: "not lined up",
} as const;

export function EditorInspectors(props: {
  plan: EditPlan;
  project: Project;
  selection: EditorSelection | null;
  setSelection: Dispatch<SetStateAction<EditorSelection | null>>;
  update: (change: (p: Project) => Project) => void;
  saveTake: (take: Take) => void;
  cameraBusy: boolean;
  cameraMessage: string | null;
  setCameraMessage: (message: string | null) => void;
  startCamera: () => void;
  openVoiceOver: (editing?: VoiceOver) => void;
}) {
  const { plan, project, selection, setSelection, update, saveTake, cameraBusy, cameraMessage } = props;
  const { setCameraMessage, startCamera, openVoiceOver } = props;
  const clipTakes = plan.clips.map((cp) => cp.take);
  const hasScreenAndCamera = clipTakes.some((t) => !!t.screen && t.camera !== false);
  const hasScreenSound = clipTakes.some((t) => !!t.screen?.sound);
  const setBubble = (patch: Partial<BubbleSettings>) =>
    update((p) => ({ ...p, bubble: { ...projectBubble(p), ...patch } }));

  const selOverlay = selection?.kind === "overlay" ? project.overlays.find((o) => o.id === selection.id) : undefined;
  const selClipIndex = selection?.kind === "clip" ? plan.clips.findIndex((cp) => cp.clip.id === selection.id) : -1;
  const selClip = selClipIndex >= 0 ? plan.clips[selClipIndex] : undefined;
  const selSection = (() => {
    if (selection?.kind !== "layout") return undefined;
    for (const cp of plan.clips) {
      const s = (cp.clip.layouts ?? []).find((x) => x.id === selection.id);
      if (s) return { cp, s };
    }
    return undefined;
  })();
  const selVoice =
    selection?.kind === "voiceover" ? (project.voiceovers ?? []).find((v) => v.id === selection.id) : undefined;
  const bubble = projectBubble(project);

  const editSection = (
    clipId: string,
    sectionId: string,
    change: (s: NonNullable<Clip["layouts"]>) => NonNullable<Clip["layouts"]>,
  ) =>
    update((p) => ({
      ...p,
      clips: p.clips.map((c) =>
        c.id === clipId ? { ...c, cues: "edited" as const, layouts: change(c.layouts ?? []) } : c,
      ),
    }));

  return (
    // Under the preview, so a selection takes room from the picture, never from the side column or the timeline.
    <div className="st-inspectors">
      {cameraMessage !== null && (
        <section className="st-inspector" data-testid="camera-status">
          <p role="status">{cameraMessage}</p>
          {!cameraBusy && (
            <button type="button" onClick={() => setCameraMessage(null)}>
              OK
            </button>
          )}
        </section>
      )}

      {selOverlay && (
        <section className="st-inspector">
          <h4>{selOverlay.name}</h4>
          <Group
            label="B-roll layout"
            value={selOverlay.layout}
            options={[
              ["full", "Full screen"],
              ["pip", "Corner"],
            ]}
            set={(layout) =>
              update((p) => ({
                ...p,
                overlays: p.overlays.map((o) => (o.id === selOverlay.id ? { ...o, layout } : o)),
              }))
            }
          />
          <p className="st-note">{`${mmss(selOverlay.start)}–${mmss(selOverlay.start + selOverlay.length)} · drag to move, drag its edge to resize`}</p>
          <button
            type="button"
            onClick={() => {
              update((p) => ({ ...p, overlays: p.overlays.filter((o) => o.id !== selOverlay.id) }));
              void deleteStudioFile(selOverlay.fileId).catch(() => {});
              setSelection(null);
            }}
          >
            Remove
          </button>
        </section>
      )}

      {selClip && (
        <section className="st-inspector">
          <h4>{selClip.take.title || "Take"}</h4>
          {selClip.take.screen && (
            <>
              <Group
                label="How the screen fills the frame"
                value={projectScreen(project).fit}
                options={[
                  ["fit", "Whole screen", "Show the whole screen"],
                  ["fill", "Fill frame", "Crop the screen to fill the frame"],
                ]}
                set={(fit) => update((p) => ({ ...p, screen: { ...projectScreen(p), fit } }))}
              />
              {hasScreenSound && (
                <label className="st-check">
                  <input
                    type="checkbox"
                    checked={projectScreen(project).sound}
                    onChange={(e) => {
                      const sound = e.currentTarget.checked;
                      update((p) => ({ ...p, screen: { ...projectScreen(p), sound } }));
                    }}
                  />
                  Computer sound
                </label>
              )}
            </>
          )}
          <div className="st-row">
            <button
              type="button"
              disabled={cameraBusy}
              title="Add another camera’s video of this take. It is lined up by its sound."
              onClick={startCamera}
            >
              + Camera
            </button>
            <button
              type="button"
              disabled={selClipIndex === 0}
              onClick={() => update((p) => moveClip(p, selClipIndex, -1))}
            >
              ← Earlier
            </button>
            <button
              type="button"
              disabled={selClipIndex === plan.clips.length - 1}
              onClick={() => update((p) => moveClip(p, selClipIndex, 1))}
            >
              Later →
            </button>
            <button
              type="button"
              disabled={project.clips.length < 2}
              title="An edit needs at least one take"
              onClick={() => {
                update((p) =>
                  p.clips.length < 2 ? p : { ...p, clips: p.clips.filter((c) => c.id !== selClip.clip.id) },
                );
                setSelection(null);
              }}
            >
              Remove from edit
            </button>
          </div>
          {(selClip.take.angles ?? []).map((a, k) => (
            <div key={a.id} className="st-camera-panel">
              <strong>{`Camera ${k + 2}`}</strong>
              <span className="st-note">{`${shorten(a.name, 28, 26)} · ${syncText[a.synced] ?? syncText.none}`}</span>
              <div className="st-row">
                <button
                  type="button"
                  title="Show this camera’s picture a touch earlier"
                  onClick={() =>
                    saveTake({
                      ...selClip.take,
                      angles: (selClip.take.angles ?? []).map((x) =>
                        x.id === a.id ? { ...x, offset: nudgeOffset(x.offset, true) } : x,
                      ),
                    })
                  }
                >
                  ← Earlier
                </button>
                <button
                  type="button"
                  title="Show this camera’s picture a touch later"
                  onClick={() =>
                    saveTake({
                      ...selClip.take,
                      angles: (selClip.take.angles ?? []).map((x) =>
                        x.id === a.id ? { ...x, offset: nudgeOffset(x.offset, false) } : x,
                      ),
                    })
                  }
                >
                  Later →
                </button>
                <button
                  type="button"
                  onClick={() => {
                    const take = selClip.take;
                    const layout = `angle:${a.id}`;
                    update((p) => ({
                      ...p,
                      clips: p.clips.map((c) =>
                        c.takeId === take.id && c.layouts?.some((s) => s.layout === layout)
                          ? { ...c, layouts: c.layouts.filter((s) => s.layout !== layout) }
                          : c,
                      ),
                    }));
                    saveTake({ ...take, angles: (take.angles ?? []).filter((x) => x.id !== a.id) });
                    void deleteStudioFile(angleFileId(take.id, a.id)).catch(() => {});
                    setSelection(null);
                  }}
                >
                  Remove
                </button>
              </div>
            </div>
          ))}
        </section>
      )}

      {selSection && (
        <section className="st-inspector">
          <h4>This section</h4>
          <Group
            label="What this section shows"
            value={selSection.s.layout}
            options={availableLayouts(selSection.cp.take).map(
              (l) => [l, layoutLabel(l, selSection.cp.take)] as [typeof l, string],
            )}
            set={(layout) =>
              editSection(selSection.cp.clip.id, selSection.s.id, (list) =>
                list.map((s) => (s.id === selSection.s.id ? { ...s, layout } : s)),
              )
            }
          />
          <p className="st-note">{`${mmss(selSection.cp.offset + clipTimeOf(selSection.cp, selSection.s.start))}–${mmss(
            selSection.cp.offset + clipTimeOf(selSection.cp, selSection.s.end),
          )} · drag to move, drag its edge to resize`}</p>
          <button
            type="button"
            onClick={() => {
              editSection(selSection.cp.clip.id, selSection.s.id, (list) =>
                list.filter((s) => s.id !== selSection.s.id),
              );
              setSelection(null);
            }}
          >
            Remove
          </button>
        </section>
      )}

      {selection?.kind === "camera" && hasScreenAndCamera && (
        <section className="st-inspector">
          <h4>The rest of the video</h4>
          <Group
            label="Show the camera"
            value={bubble.show ? "on" : "off"}
            options={[
              ["on", "Screen + camera"],
              ["off", "Screen only"],
            ]}
            set={(v) => setBubble({ show: v === "on" })}
          />
          {bubble.show && (
            <>
              <div className="st-group" role="group" aria-label="Corner">
                {(
                  [
                    ["tl", "↖", "Top left"],
                    ["tr", "↗", "Top right"],
                    ["bl", "↙", "Bottom left"],
                    ["br", "↘", "Bottom right"],
                  ] as const
                ).map(([corner, text, label]) => (
                  <button
                    key={corner}
                    type="button"
                    aria-label={label}
                    aria-pressed={bubble.corner === corner}
                    className={bubble.corner === corner ? "on" : ""}
                    onClick={() => setBubble({ corner })}
                  >
                    {text}
                  </button>
                ))}
              </div>
              <Group
                label="Size"
                value={bubble.size}
                options={[
                  ["s", "Small"],
                  ["m", "Medium"],
                  ["l", "Large"],
                ]}
                set={(size) => setBubble({ size })}
              />
              <Group
                label="Shape"
                value={bubble.shape}
                options={[
                  ["circle", "Circle"],
                  ["rounded", "Rounded"],
                ]}
                set={(shape) => setBubble({ shape })}
              />
            </>
          )}
        </section>
      )}

      {selection?.kind === "music" && project.music && (
        <section className="st-inspector">
          <h4>{project.music.name}</h4>
          <label className="st-slider">
            Volume
            <input
              type="range"
              min={0}
              max={1}
              step={0.05}
              value={project.music.volume}
              onChange={(e) => {
                const volume = Number(e.currentTarget.value);
                update((p) => (p.music ? { ...p, music: { ...p.music, volume } } : p));
              }}
            />
          </label>
          <p className="st-note">Fades out at the end</p>
          <button
            type="button"
            onClick={() => {
              const old = project.music;
              update((p) => ({ ...p, music: null }));
              if (old) void deleteStudioFile(old.fileId).catch(() => {});
              setSelection(null);
            }}
          >
            Remove
          </button>
        </section>
      )}

      {selVoice && (
        <section className="st-inspector">
          <h4 title={selVoice.text}>{`“${shorten(selVoice.text, 40, 38)}”`}</h4>
          <p className="st-note">{`${voiceName(selVoice.voice)} (AI) · ${mmss(selVoice.start)} · drag to move`}</p>
          <div className="st-row">
            <button type="button" onClick={() => openVoiceOver(selVoice)}>
              Edit
            </button>
            <button
              type="button"
              onClick={() => {
                update((p) => ({ ...p, voiceovers: (p.voiceovers ?? []).filter((v) => v.id !== selVoice.id) }));
                void deleteStudioFile(selVoice.fileId).catch(() => {});
                setSelection(null);
              }}
            >
              Remove
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
