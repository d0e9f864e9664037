// The editor's side column: the voice-over lines of an edit without takes, else the clean-up
// and voice panels above the transcript.
import { useState } from "react";
import { VOICE_PACK_IN_BUILD } from "../../lib/speech/packBuild";
import { projectAudio, type AudioPreset, type AudioSettings, type Clip, type Project } from "../../record/studioDb";
import type { EditPlan } from "../plan";
import { AUDIO_PRESET_LABELS } from "../voiceChain";
import { Group, Toggle } from "./controls";
import { Transcript, VoiceLinesPanel } from "./panels";
import { trimmedText, type EditorSelection, type TapMode } from "./rules";

const PRESETS: AudioPreset[] = ["off", "natural", "broadcast", "warm"];

export function EditorSide(props: {
  plan: EditPlan;
  project: Project;
  time: number;
  seek: (t: number) => void;
  update: (change: (p: Project) => Project) => void;
  select: (selection: EditorSelection) => void;
}) {
  const { plan, project, time, seek, update } = props;
  const setSelection = props.select;
  const [tapMode, setTapMode] = useState<TapMode>("cut");
  const voiceOnly = plan.clips.length === 0;
  const hasWords = plan.clips.some((cp) => (cp.take.timeline?.words?.length ?? 0) > 0);
  // Without words or found pauses there is nothing to tap, and without captions nothing to show.
  const hasItems = hasWords || plan.clips.some((cp) => cp.found.some((f) => f.cut.kind === "pause"));
  const counts = { filler: 0, pause: 0, retake: 0 };
  for (const cp of plan.clips)
    for (const f of cp.found) if (f.cut.kind in counts) counts[f.cut.kind as keyof typeof counts]++;
  const audio = projectAudio(project);
  const setAudio = (patch: Partial<AudioSettings>) =>
    update((p) => ({ ...p, audio: { ...projectAudio(p), ...patch } }));
  const setClip = (clip: Clip) => update((p) => ({ ...p, clips: p.clips.map((c) => (c.id === clip.id ? clip : c)) }));

  return (
    <aside className="st-side">
      {voiceOnly ? (
        <VoiceLinesPanel
          voiceovers={project.voiceovers ?? []}
          time={time}
          pick={(v) => {
            seek(v.start + 0.01);
            setSelection({ kind: "voiceover", id: v.id });
          }}
        />
      ) : (
        <>
          <div className="st-side-tools">
            <section className="st-panel">
              <h3>CLEAN UP</h3>
              <Toggle
                label="Filler words"
                hint="um, uh, er"
                count={counts.filler}
                on={project.cleanup.fillers}
                set={(fillers) => update((p) => ({ ...p, cleanup: { ...p.cleanup, fillers } }))}
              />
              <Toggle
                label="Long pauses"
                hint="shortened, not removed"
                count={counts.pause}
                on={project.cleanup.pauses}
                set={(pauses) => update((p) => ({ ...p, cleanup: { ...p.cleanup, pauses } }))}
              />
              <Toggle
                label="Restarted lines"
                hint="keeps your last attempt"
                count={counts.retake}
                on={project.cleanup.retakes}
                set={(retakes) => update((p) => ({ ...p, cleanup: { ...p.cleanup, retakes } }))}
              />
              <p className="st-trimmed" data-testid="trimmed">
                {trimmedText(plan)}
              </p>
            </section>
            <section className="st-panel">
              <h3>VOICE</h3>
              <div className="st-group" role="group" aria-label="Voice preset">
                {PRESETS.map((preset) => (
                  <button
                    key={preset}
                    type="button"
                    title={AUDIO_PRESET_LABELS[preset].hint}
                    aria-pressed={audio.preset === preset}
                    className={audio.preset === preset ? "on" : ""}
                    onClick={() => setAudio({ preset })}
                  >
                    {AUDIO_PRESET_LABELS[preset].label}
                  </button>
                ))}
              </div>
              <p className="st-note">{AUDIO_PRESET_LABELS[audio.preset].hint}</p>
              <Toggle
                label="Reduce background noise"
                hint="turns hum and room noise down between words"
                on={audio.denoise}
                set={(denoise) => setAudio({ denoise })}
              />
              <Toggle
                label="Even out loudness"
                hint="a steady level, like YouTube and podcasts (on export)"
                on={audio.normalize}
                set={(normalize) => setAudio({ normalize })}
              />
            </section>
          </div>
          <section className="st-panel st-transcript-panel">
            <div className="st-panel-head">
              <h3>TRANSCRIPT</h3>
              {hasItems && (
                <Group
                  label="Tapping a word"
                  value={tapMode}
                  options={[
                    ["cut", "Tap to cut"],
                    ["play", "Tap to play"],
                  ]}
                  set={(v) => setTapMode(v as TapMode)}
                />
              )}
            </div>
            {!hasWords && (
              <p className="st-note">
                {/* A build without the speech model never had voice tracking to turn on. */}
                {VOICE_PACK_IN_BUILD
                  ? "No transcript for this take: voice tracking was off while recording. Pauses can still be shortened. Use Voice mode next time to cut by word."
                  : "No transcript for this take: voice tracking isn’t in this build. Pauses can still be shortened."}
              </p>
            )}
            {hasItems && <Transcript plan={plan} time={time} mode={tapMode} seek={seek} setClip={setClip} />}
          </section>
        </>
      )}
    </aside>
  );
}
