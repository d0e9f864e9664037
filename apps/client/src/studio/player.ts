// The editor's preview: drives the edit's media elements along one playhead, jumping the
// cuts, with the take's own recording as the clock, and redraws the frame every animation frame.
import {
  angleFileId,
  projectAudio,
  projectScreen,
  screenFileId,
  type Overlay,
  type Project,
  type Take,
  type VoiceOver,
} from "../record/studioDb";
import { chooseFrameSources, drawFrame, visualOf, type FrameOverlay, type Visual } from "./compositor";
import { angleForLayout, captionAt, layoutAt, locateInPlan, type EditPlan, type LayoutId, type TakeMap } from "./plan";
import { buildVoiceChain, loadGateWorklet } from "./voiceChain";

export interface PlayerState {
  plan: EditPlan;
  project: Project;
  takes: TakeMap;
}

export interface PlayerBank {
  get(id: string): { el: unknown } | null;
}

/** The outside world the player leans on; tests hand in a manual frame clock. */
export interface PlayerEnv {
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  /** Milliseconds. */
  now(): number;
  makeAudioContext(): AudioContext | null;
}

const browserEnv = (): PlayerEnv => ({
  requestFrame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (id) => cancelAnimationFrame(id),
  now: () => performance.now(),
  makeAudioContext: () => (typeof AudioContext === "undefined" ? null : new AudioContext()),
});

/** Re-seek tolerances in seconds, by what is being followed. */
export const TAKE_SLACK = 0.04;
export const TAKE_LAG_JUMP = 0.3;
export const FOLLOW_SLACK_PLAYING = 0.15;
export const FOLLOW_SLACK_PAUSED = 0.04;
export const EXTRA_SLACK_PLAYING = 0.3;
export const EXTRA_SLACK_PAUSED = 0.05;
/** The most a clip-less edit moves on in one animation frame, so a stalled tab doesn't leap. */
export const MAX_TICK = 0.25;
/** Pressing play this close to the end starts again from the beginning. */
export const END_RESTART = 0.05;
const SEG_END_SLACK = 0.02;

type Media = HTMLMediaElement;

const noop = () => {};

function isMedia(el: unknown): el is Media {
  return !!el && typeof (el as Media).play === "function" && typeof (el as Media).pause === "function";
}

function isAudioElement(el: unknown): boolean {
  return !!el && (el as { tagName?: string }).tagName === "AUDIO";
}

export function overlayActive(item: Pick<Overlay | VoiceOver, "start" | "length">, t: number): boolean {
  return item.start <= t && t < item.start + item.length;
}

function startPlaying(el: Media, onRefused?: () => void): void {
  let pending: Promise<void> | undefined;
  try {
    pending = el.play();
  } catch {
    onRefused?.();
    return;
  }
  pending?.catch?.((err: unknown) => {
    // An interrupted play (a pause or a new source) is not a refusal.
    if ((err as { name?: string })?.name === "AbortError") return;
    onRefused?.();
  });
}

export class PreviewPlayer {
  time = 0;
  playing = false;
  raf = 0;
  clipIndex = 0;
  segIndex = 0;
  activeVideo: Media | null = null;
  activeScreen: Media | null = null;
  activeAngles: Media[] = [];
  lastPlan: EditPlan | null = null;
  lastTick = 0;
  ctx: AudioContext | null = null;
  voiceBus: GainNode | null = null;
  chain: AudioNode[] = [];
  chainKey = "";
  gateReady = false;
  wired = new WeakSet<object>();
  private destroyed = false;
  private readonly env: PlayerEnv;

  constructor(
    private readonly canvas: HTMLCanvasElement | null,
    private readonly bank: PlayerBank,
    private readonly state: () => PlayerState,
    private readonly onTime: (time: number, playing: boolean) => void,
    env?: Partial<PlayerEnv>,
  ) {
    this.env = { ...browserEnv(), ...env };
    this.raf = this.env.requestFrame(this.frame);
  }

  play(): void {
    const { plan } = this.state();
    if (plan.clips.length === 0 && plan.duration <= 0) return;
    this.startAudio();
    this.lastTick = this.env.now();
    if (this.time >= plan.duration - END_RESTART) this.seek(0);
    this.playing = true;
    this.syncTo(this.time, true);
    this.onTime(this.time, true);
  }

  pause(): void {
    this.playing = false;
    this.pauseAll();
    this.onTime(this.time, false);
  }

  toggle(): void {
    if (this.playing) this.pause();
    else this.play();
  }

  seek(t: number): void {
    const { plan } = this.state();
    this.time = Math.max(0, Math.min(Number.isFinite(t) ? t : 0, plan.duration));
    this.lastTick = this.env.now();
    this.syncTo(this.time, this.playing);
    this.onTime(this.time, this.playing);
  }

  destroy(): void {
    this.destroyed = true;
    this.env.cancelFrame(this.raf);
    this.playing = false;
    this.pauseAll();
    const ctx = this.ctx;
    this.ctx = null;
    ctx?.close().catch(noop);
  }

  // ---- sound ---------------------------------------------------------------

  private startAudio(): void {
    if (this.ctx) {
      this.ctx.resume().catch(noop);
      return;
    }
    let ctx: AudioContext | null = null;
    try {
      ctx = this.env.makeAudioContext();
    } catch {
      ctx = null;
    }
    // Without a context the elements play their sound straight out.
    if (!ctx) return;
    this.ctx = ctx;
    this.voiceBus = ctx.createGain();
    loadGateWorklet(ctx).then((ok) => {
      if (this.ctx !== ctx) return;
      this.gateReady = ok;
      this.chainKey = "";
      this.updateChain(this.state().project);
    }, noop);
    this.updateChain(this.state().project);
  }

  private updateChain(project: Project): void {
    const { ctx, voiceBus } = this;
    if (!ctx || !voiceBus) return;
    const settings = projectAudio(project);
    const key = JSON.stringify(settings) + String(this.gateReady);
    if (key === this.chainKey) return;
    this.chainKey = key;
    try {
      voiceBus.disconnect();
      for (const n of this.chain) n.disconnect();
      const chain = buildVoiceChain(ctx, settings, this.gateReady);
      voiceBus.connect(chain.input);
      chain.output.connect(ctx.destination);
      this.chain = chain.nodes;
    } catch {
      // A chain that can't be built leaves the sound straight through.
      this.chain = [];
      try {
        voiceBus.connect(ctx.destination);
      } catch {
        /* nothing more to try */
      }
    }
  }

  private wire(el: Media): void {
    if (!this.ctx || !this.voiceBus || this.wired.has(el)) return;
    this.wired.add(el);
    try {
      this.ctx.createMediaElementSource(el).connect(this.voiceBus);
    } catch {
      /* plays straight through its element */
    }
  }

  // ---- following -------------------------------------------------------------

  private media(id: string): Media | null {
    const el = this.bank.get(id)?.el;
    return isMedia(el) ? el : null;
  }

  private extras(project: Project): Media[] {
    const out: Media[] = [];
    if (project.music) {
      const el = this.media(project.music.fileId);
      if (el) out.push(el);
    }
    for (const o of project.overlays ?? []) {
      const el = o.kind === "video" ? this.media(o.fileId) : null;
      if (el) out.push(el);
    }
    for (const v of project.voiceovers ?? []) {
      const el = this.media(v.fileId);
      if (el) out.push(el);
    }
    return out;
  }

  private pauseAll(): void {
    this.activeVideo?.pause();
    this.activeScreen?.pause();
    for (const el of this.activeAngles) el.pause();
    for (const el of this.extras(this.state().project)) el.pause();
  }

  private syncTo(t: number, play: boolean): void {
    const { plan } = this.state();
    this.lastPlan = plan;
    const loc = locateInPlan(plan, t);
    if (!loc) return;
    this.clipIndex = loc.index;
    this.segIndex = loc.seg;
    const el = this.media(loc.plan.take.id);
    if (this.activeVideo && this.activeVideo !== el) this.activeVideo.pause();
    // A take whose file isn't here yet must not leave the previous take playing in its place.
    this.activeVideo = el;
    if (!el) return;
    this.wire(el);
    if (Math.abs(el.currentTime - loc.source) > TAKE_SLACK) el.currentTime = loc.source;
    if (play) {
      startPlaying(el, () => {
        if (this.activeVideo === el && this.playing) this.pause();
      });
    } else el.pause();
  }

  private readonly frame = (): void => {
    if (this.destroyed) return;
    this.raf = this.env.requestFrame(this.frame);
    const { plan, project } = this.state();
    if (!this.activeVideo && plan.clips.length > 0 && this.media(plan.clips[0].take.id)) {
      this.syncTo(this.time, this.playing);
    }
    if (plan !== this.lastPlan) {
      const clamped = Math.min(this.time, plan.duration);
      const moved = clamped !== this.time;
      this.time = clamped;
      this.syncTo(this.time, this.playing);
      if (moved && !this.playing) this.onTime(this.time, false);
    }
    this.updateChain(project);
    if (this.playing) {
      if (plan.clips.length > 0) this.advance(plan);
      else this.tick(plan);
    }
    this.syncScreen(plan, project);
    this.syncAngles(plan);
    this.syncExtras(project);
    this.draw(plan, project);
  };

  private advance(plan: EditPlan): void {
    let cp = plan.clips[this.clipIndex];
    let el = this.activeVideo;
    let seg = cp?.segs[this.segIndex];
    if (!cp || !el || !seg) {
      this.pause();
      return;
    }
    const a = el.currentTime;
    if (a >= seg.end - SEG_END_SLACK || el.ended) {
      if (this.segIndex + 1 < cp.segs.length) {
        this.segIndex++;
        el.currentTime = cp.segs[this.segIndex].start;
      } else if (this.clipIndex + 1 < plan.clips.length) {
        this.syncTo(plan.clips[this.clipIndex + 1].offset + 0.001, true);
      } else {
        this.time = plan.duration;
        this.pause();
        return;
      }
    } else if (a < seg.start - TAKE_LAG_JUMP) {
      el.currentTime = seg.start;
    }
    cp = plan.clips[this.clipIndex];
    el = this.activeVideo;
    seg = cp?.segs[this.segIndex];
    if (!cp || !el || !seg) {
      this.pause();
      return;
    }
    let before = 0;
    for (let k = 0; k < this.segIndex; k++) before += cp.segs[k].end - cp.segs[k].start;
    this.time = cp.offset + before + Math.max(0, Math.min(el.currentTime, seg.end) - seg.start);
    this.onTime(this.time, this.playing);
  }

  private tick(plan: EditPlan): void {
    const now = this.env.now();
    this.time += Math.min(MAX_TICK, Math.max(0, (now - this.lastTick) / 1000));
    this.lastTick = now;
    if (this.time >= plan.duration) {
      this.time = plan.duration;
      this.pause();
    } else this.onTime(this.time, this.playing);
  }

  private currentTake(plan: EditPlan): Take | null {
    return plan.clips[this.clipIndex]?.take ?? null;
  }

  private syncScreen(plan: EditPlan, project: Project): void {
    const take = this.currentTake(plan);
    const el = take?.screen ? this.media(screenFileId(take.id)) : null;
    if (this.activeScreen && this.activeScreen !== el) this.activeScreen.pause();
    this.activeScreen = el;
    const video = this.activeVideo;
    if (!el || !video) return;
    el.muted = !projectScreen(project).sound;
    const r = video.currentTime;
    const off = Math.abs(el.currentTime - r);
    if (this.playing && !video.paused) {
      if (!el.seeking && off > FOLLOW_SLACK_PLAYING) el.currentTime = r;
      if (el.paused && !el.ended) startPlaying(el);
    } else {
      el.pause();
      if (!el.seeking && off > FOLLOW_SLACK_PAUSED) el.currentTime = r;
    }
  }

  private syncAngles(plan: EditPlan): void {
    const take = this.currentTake(plan);
    const video = this.activeVideo;
    const now: Media[] = [];
    for (const angle of take?.angles ?? []) {
      const el = this.media(angleFileId(take!.id, angle.id));
      if (!el || !video) continue;
      now.push(el);
      el.muted = true;
      const r = video.currentTime + angle.offset;
      const inRange = r >= 0 && r < angle.duration;
      const off = Math.abs(el.currentTime - r);
      if (inRange && this.playing && !video.paused) {
        if (!el.seeking && off > FOLLOW_SLACK_PLAYING) el.currentTime = r;
        if (el.paused && !el.ended) startPlaying(el);
      } else {
        el.pause();
        if (inRange && !el.seeking && off > FOLLOW_SLACK_PAUSED) el.currentTime = r;
      }
    }
    for (const old of this.activeAngles) if (!now.includes(old)) old.pause();
    this.activeAngles = now;
  }

  private angleVisual(take: Take, layout: LayoutId): Visual | null {
    const angle = angleForLayout(layout, take);
    const video = this.activeVideo;
    if (!angle || !video) return null;
    const el = this.media(angleFileId(take.id, angle.id));
    const r = video.currentTime + angle.offset;
    if (!el || !(r >= 0 && r < angle.duration)) return null;
    return visualOf(el);
  }

  private follow(el: Media, target: number, active: boolean): void {
    const off = Math.abs(el.currentTime - target);
    if (!active || !this.playing) {
      el.pause();
      if (!this.playing && active && off > EXTRA_SLACK_PAUSED) el.currentTime = target;
      return;
    }
    if (off > EXTRA_SLACK_PLAYING) el.currentTime = target;
    if (el.paused) startPlaying(el);
  }

  private syncExtras(project: Project): void {
    const t = this.time;
    if (project.music) {
      const el = this.media(project.music.fileId);
      if (el) {
        el.volume = Math.max(0, Math.min(1, project.music.volume));
        this.follow(el, t, !Number.isFinite(el.duration) || t < el.duration);
      }
    }
    for (const o of project.overlays ?? []) {
      if (o.kind !== "video") continue;
      const el = this.media(o.fileId);
      if (el) this.follow(el, Math.max(0, t - o.start), overlayActive(o, t));
    }
    for (const v of project.voiceovers ?? []) {
      const el = this.media(v.fileId);
      if (el) this.follow(el, Math.max(0, t - v.start), overlayActive(v, t));
    }
  }

  private draw(plan: EditPlan, project: Project): void {
    const g = this.canvas?.getContext("2d");
    if (!this.canvas || !g) return;
    const cp = plan.clips[this.clipIndex];
    const take = cp?.take ?? null;
    const layout: LayoutId = cp ? layoutAt(cp.clip, cp.take, project, this.activeVideo?.currentTime ?? 0) : "camera";
    const sources = chooseFrameSources(
      take,
      project,
      layout,
      visualOf(this.activeVideo),
      visualOf(this.activeScreen),
      take ? this.angleVisual(take, layout) : null,
    );
    const overlays: FrameOverlay[] = [];
    for (const o of project.overlays ?? []) {
      if (!overlayActive(o, this.time)) continue;
      const el = this.bank.get(o.fileId)?.el;
      if (!el || isAudioElement(el)) continue;
      const visual = visualOf(el);
      if (visual) overlays.push({ visual, layout: o.layout });
    }
    drawFrame(g, this.canvas.width, this.canvas.height, {
      ...sources,
      overlays,
      caption: project.captions.on ? captionAt(plan, this.time) : null,
      captionStyle: project.captions.style,
    });
  }
}
