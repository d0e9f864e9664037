// How many pictures a second the camera gave while a take was live: the track's own count of
// the frames it delivered where the engine keeps one, else the rate the camera was set to.

type VideoTrackStats = { deliveredFrames?: number };

export class CameraPictures {
  private frames = 0;
  private liveMs = 0;
  private since: { frames: number | null; at: number } | null;

  constructor(private readonly track: MediaStreamTrack | undefined) {
    this.since = this.mark();
  }

  private delivered(): number | null {
    const stats = (this.track as { stats?: VideoTrackStats } | undefined)?.stats;
    return typeof stats?.deliveredFrames === "number" ? stats.deliveredFrames : null;
  }

  private mark(at = performance.now()) {
    return { frames: this.delivered(), at };
  }

  pause(at = performance.now()): void {
    const since = this.since;
    if (!since) return;
    this.since = null;
    this.liveMs += Math.max(0, at - since.at);
    const now = this.delivered();
    if (since.frames !== null && now !== null) this.frames += Math.max(0, now - since.frames);
    else this.frames = NaN;
  }

  resume(): void {
    if (!this.since) this.since = this.mark();
  }

  /** Ends the count at `at` (page time, ms): pictures a second over the live time, or null when unknown. */
  rate(at = performance.now()): number | null {
    this.pause(at);
    if (this.liveMs <= 0) return null;
    if (Number.isFinite(this.frames)) return this.frames / (this.liveMs / 1000);
    const set = this.track?.getSettings?.().frameRate;
    return typeof set === "number" && set > 0 ? set : null;
  }
}
