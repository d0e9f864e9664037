// Voice: the script read aloud by AI voices or the user's own, the camera-free video, and the user's own takes.
import { useEffect, useMemo, useRef, useState } from "react";
import { Link } from "react-router";
import { formatDuration } from "../lib/script";
import { MachineStatus } from "../machine/MachineParts";
import { deleteMachineFile, getMachineFile } from "../machine/store";
import { listTakes, type Take } from "../record/studioDb";
import { loadMyVoice } from "../voices/myVoiceStore";
import { aiVoices, MY_VOICE_ID } from "../voices/voices";
import { canMakeVideo, defaultVoices, makeNarration, makePackVideo, PACK_VIDEO_SIZES, PackVideoCancelled, placeScenesOnTimeline } from "./media";
import { listSpeakers, parseSpeakerLines, type PackAspect } from "./model";
import {
  endNarrationJob,
  isNarrationStopped,
  narrationStatus,
  setNarrationStatus,
  startNarrationJob,
  stopNarrationJob,
  useNarrationJob,
} from "./narrationJobs";
import type { PackStepProps } from "./stepProps";

const ASPECTS = Object.keys(PACK_VIDEO_SIZES) as PackAspect[];

export function placedLine(n: number): string {
  return n + " " + (n === 1 ? "scene is" : "scenes are") + " on the timeline, each where the voice reaches it.";
}

export function takeDate(at: number): string {
  return new Date(at).toLocaleDateString("en-GB", { day: "numeric", month: "short" });
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : "");

/** A temporary address for a stored file, renewed when the key changes and released after. */
function useStoredFileUrl(fileId: string | undefined, key: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!fileId) return;
    let live = true;
    let made = "";
    getMachineFile(fileId).then(
      (file) => {
        if (!live || !file) return;
        made = URL.createObjectURL(file.blob);
        setUrl(made);
      },
      () => {},
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [fileId, key]);
  return url;
}

interface VideoJob {
  label: string;
  fraction: number;
}

export function VoiceStep({ pack, update, go }: PackStepProps) {
  const lines = useMemo(() => parseSpeakerLines(pack.body), [pack.body]);
  const speakers = useMemo(() => listSpeakers(lines), [lines]);
  const several = speakers.length > 1;
  const voiceMap = useMemo(() => ({ ...defaultVoices(speakers), ...pack.voices }), [speakers, pack.voices]);
  const [ownVoice, setOwnVoice] = useState(false);
  const [takes, setTakes] = useState<Take[]>([]);
  const job = useNarrationJob(pack.id);
  const narrating = !!job;
  const [error, setError] = useState("");
  const [aspect, setAspect] = useState<PackAspect>("16:9");
  const [videoJob, setVideoJob] = useState<VideoJob | null>(null);
  const [videoError, setVideoError] = useState("");
  const [placed, setPlaced] = useState("");
  const abort = useRef<AbortController | null>(null);
  const latest = useRef(pack);
  latest.current = pack;

  useEffect(() => {
    let live = true;
    loadMyVoice().then(
      (profile) => live && setOwnVoice(!!profile),
      () => live && setOwnVoice(false),
    );
    listTakes().then(
      (all) => live && setTakes(all.filter((t) => t.scriptId === pack.scriptId && t.status === "ready")),
      () => live && setTakes([]),
    );
    return () => {
      live = false;
    };
  }, [pack.scriptId]);

  // A video or placement belongs to this screen; a narration runs on when it is left.
  useEffect(() => () => abort.current?.abort(), []);

  const narration = pack.narration;
  const narrationUrl = useStoredFileUrl(narration?.fileId, String(narration?.at ?? ""));
  const video = pack.videos?.[aspect];
  const videoUrl = useStoredFileUrl(video?.fileId, String(video?.at ?? ""));

  const chooseVoice = (speaker: string, voice: string) => update((p) => ({ ...p, voices: { ...voiceMap, [speaker]: voice } }));

  const narrate = async () => {
    const packId = pack.id;
    if (!startNarrationJob(packId)) return;
    setError("");
    const voices = { ...voiceMap };
    try {
      const made = await makeNarration(
        latest.current,
        voices,
        (report) => {
          if (!isNarrationStopped(packId)) setNarrationStatus(packId, narrationStatus(report));
        },
        () => isNarrationStopped(packId),
      );
      const old = Object.values(latest.current.videos ?? {});
      for (const v of old) if (v) void deleteMachineFile(v.fileId).catch(() => {});
      const { projectId, ...rest } = made;
      update((p) => {
        const { videos: _gone, ...kept } = p;
        return { ...kept, voices, narration: { ...rest, at: Date.now() }, projectId };
      });
    } catch (err) {
      setError(messageOf(err) || "The voice couldn’t be made.");
    } finally {
      endNarrationJob(packId);
    }
  };

  const runVideoJob = async (run: (signal: AbortSignal, onProgress: (r: { label: string; fraction: number | null }) => void) => Promise<void>, fallback: string) => {
    if (abort.current) return;
    const controller = new AbortController();
    abort.current = controller;
    setVideoError("");
    setVideoJob({ label: "Starting…", fraction: 0 });
    try {
      await run(controller.signal, (r) => {
        if (!controller.signal.aborted) setVideoJob((j) => ({ label: r.label || j?.label || "Working…", fraction: r.fraction ?? j?.fraction ?? 0 }));
      });
    } catch (err) {
      if (!(err instanceof PackVideoCancelled) && !controller.signal.aborted) setVideoError(messageOf(err) || fallback);
    } finally {
      if (abort.current === controller) abort.current = null;
      setVideoJob(null);
    }
  };

  const makeVideo = () =>
    runVideoJob(async (signal, onProgress) => {
      const chosen = aspect;
      const made = await makePackVideo(latest.current, chosen, { onProgress, signal });
      if (signal.aborted) return;
      update((p) => ({ ...p, videos: { ...p.videos, [chosen]: { ...made, at: Date.now() } } }));
    }, "The video couldn’t be made.");

  const placeScenes = () => {
    setPlaced("");
    return runVideoJob(async (signal, onProgress) => {
      const n = await placeScenesOnTimeline(latest.current, { onProgress, signal });
      if (!signal.aborted) setPlaced(placedLine(n));
    }, "The scenes couldn’t be placed.");
  };

  const hasLines = !!narration?.lines && narration.lines.length > 0;
  const videoPossible = canMakeVideo();
  const busy = !!videoJob;
  const mainLabel = narration ? "Make it again" : several ? "Make the episode" : "Make the narration";

  return (
    <div className="cm-body">
      <div className="cm-col">
        <h2>{several ? "A podcast episode for " + speakers.length + " voices" : "Have the script read for you"}</h2>
        <p className="cm-quiet">
          {several
            ? "Each speaker in the script gets their own AI voice. The episode is made on this device and saved with the pack."
            : "No need to record. Pick an AI voice and Norvela reads the whole script, on this device. Write “HOST:” and “GUEST:” at the start of paragraphs to make it a two-voice podcast."}
        </p>
        {speakers.map((speaker) => (
          <div key={speaker} className="cm-row pk-voice-row">
            <b>{speaker}</b>
            <select
              className="cm-input"
              aria-label={"Voice for " + speaker}
              disabled={narrating}
              value={voiceMap[speaker]}
              onChange={(e) => chooseVoice(speaker, e.target.value)}
            >
              {ownVoice && <option value={MY_VOICE_ID}>Your own voice (cloned)</option>}
              {!ownVoice && voiceMap[speaker] === MY_VOICE_ID && <option value={MY_VOICE_ID}>Your own voice (cloned)</option>}
              {aiVoices.map((v) => (
                <option key={v.id} value={v.id}>
                  {v.name + " · " + v.accent + " " + v.gender}
                </option>
              ))}
            </select>
          </div>
        ))}
        {job && <MachineStatus status={job.status} onStop={() => stopNarrationJob(pack.id)} />}
        {error && (
          <div className="cm-error" role="alert">
            {error}
          </div>
        )}
        {narration && narrationUrl && !narrating && (
          <div className="cm-box">
            <span className="mono-label cm-meta">
              {(narration.speakers > 1 ? "EPISODE" : "NARRATION") + " · " + formatDuration(narration.seconds) + " · AI VOICE"}
            </span>
            <audio controls src={narrationUrl} aria-label="Narration" />
            {pack.projectId && (
              <p className="cm-quiet">
                <Link to={"/studio/" + pack.projectId}>Open on the timeline →</Link> Each line is its own block there: re-time it, change a voice, add music,
                and export the sound.
              </p>
            )}
          </div>
        )}
        {narration && !narrating && (
          <section className="cm-box pk-video-block" aria-label="Make the video, no camera needed">
            <h3>Make the video, no camera needed</h3>
            <p className="cm-quiet">The voice, your motion scenes and word-by-word captions become a finished video, made on this device.</p>
            <div className="cm-seg">
              {ASPECTS.map((a) => (
                <button key={a} type="button" aria-pressed={a === aspect} disabled={busy} onClick={() => setAspect(a)}>
                  {a + " · " + PACK_VIDEO_SIZES[a].label}
                </button>
              ))}
            </div>
            <button type="button" className="cm-btn" disabled={busy || !videoPossible || !hasLines} onClick={() => void makeVideo()}>
              {video ? "Make it again" : "Make the video"}
            </button>
            {!hasLines && <p className="cm-quiet">This narration was made before videos were possible. Make it again first.</p>}
            {!videoPossible && <p className="cm-quiet">This browser can’t make video files. Use the Norvela desktop app, or Chrome or Edge.</p>}
            {videoJob && (
              <>
                <MachineStatus status={videoJob.label + " · " + Math.round(videoJob.fraction * 100) + "%"} onStop={() => abort.current?.abort()} />
                <meter className="cm-meter" min={0} max={1} value={videoJob.fraction} aria-label="Progress" />
              </>
            )}
            {pack.projectId && !busy && (
              <div>
                <button type="button" className="cm-btn" disabled={!hasLines} onClick={() => void placeScenes()}>
                  Put the scenes on the timeline
                </button>
                <p className="cm-quiet">{placed || "To edit it yourself instead: the scenes go onto the timeline as clips, over the voice."}</p>
              </div>
            )}
            {videoError && (
              <div className="cm-error" role="alert">
                {videoError}
              </div>
            )}
            {video && videoUrl && !busy && (
              <div>
                <video controls src={videoUrl} className={aspect === "9:16" ? "pk-video-tall" : "pk-video"} aria-label="Video" />
                <p className="mono-label cm-meta">{video.name + " · " + formatDuration(video.seconds) + " · SAVED WITH THE PACK"}</p>
              </div>
            )}
          </section>
        )}
        <div className="pk-lines">
          {lines.map((line, i) => (
            <p key={i}>
              <b className="mono-label">{line.speaker}</b> {line.text}
            </p>
          ))}
        </div>
        <p className="cm-quiet">
          The first time, the voice model downloads (about 90 MB, once). Long scripts take a few minutes. AI-made speech should be labelled as such where a
          platform asks for it.
          {!ownVoice && (
            <>
              {" To read in your own voice, set it up in "}
              <Link to="/studio">Studio</Link>
              {" first."}
            </>
          )}
        </p>
      </div>
      <aside className="cm-aside">
        <h2 className="mono-label cm-meta">OR FILM IT YOURSELF</h2>
        <p className="cm-quiet">Read it from the prompter, then cut it in Studio with the motion scenes on top.</p>
        <div className="pk-takes">
          {takes.length === 0 ? (
            <p className="cm-quiet">No recordings of this script on this device yet. Open it on the prompter and press Record.</p>
          ) : (
            takes.map((take) => (
              <Link key={take.id} className="cm-card" to={"/studio/new/" + take.id}>
                <b>{take.title}</b>
                <span className="cm-quiet">{takeDate(take.createdAt) + " · " + formatDuration(Math.floor(take.duration)) + " · Edit in Studio →"}</span>
              </Link>
            ))
          )}
        </div>
        <Link className="cm-link cm-quiet" to="/studio">
          Open Studio
        </Link>
        <div className="cm-foot">
          <button type="button" className="cm-btn cm-cta" disabled={narrating} onClick={() => void narrate()}>
            {mainLabel}
          </button>
          <button type="button" className="cm-btn" disabled={narrating} onClick={() => go("formats")}>
            Choose formats →
          </button>
        </div>
      </aside>
    </div>
  );
}
