// The microphone's samples for the WebCodecs road, each block with its place on the audio
// clock. A worklet on the audio thread gathers them and numbers them by the clock's own frame
// count, so a busy page that takes them late still knows where each belongs, and none is lost
// on the way; an engine without worklets gets a script processor, numbered by its playback time.

/** A block of samples from audio-clock frame `frame`, handed to the page at page time `seenMs`. */
export type SoundBlock = (frame: number, samples: Float32Array<ArrayBuffer>, seenMs: number) => void;

export interface SoundTap {
  /** Hands over what is gathered and stops; blocks may still arrive after this. */
  stop(): void;
  /** Takes the tap out of the graph. */
  close(): void;
}

const PROCESSOR = "norvela-sound-tap";
/** Samples a block; 2,048 at 48 kHz is about 43 ms. */
export const TAP_BLOCK = 2048;

// Plain script for the audio thread (no build step reaches a worklet made from a blob).
export const TAP_WORKLET_SOURCE = `
class SoundTap extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.size = (options && options.processorOptions && options.processorOptions.block) || ${TAP_BLOCK};
    this.buf = new Float32Array(this.size);
    this.fill = 0;
    this.from = 0;
    this.on = true;
    this.port.onmessage = () => {
      this.send();
      this.on = false;
    };
  }
  send() {
    if (this.fill === 0) return;
    const full = this.fill === this.size;
    const samples = full ? this.buf : this.buf.slice(0, this.fill);
    this.port.postMessage({ frame: this.from, samples }, [samples.buffer]);
    this.from += this.fill;
    this.fill = 0;
    this.buf = new Float32Array(this.size);
  }
  process(inputs) {
    if (!this.on) return false;
    const ch = inputs[0] && inputs[0][0];
    // Nothing heard: what was gathered goes, and the next block starts where the sound does.
    if (!ch) {
      this.send();
      return true;
    }
    if (this.fill > 0 && this.from + this.fill !== currentFrame) this.send();
    if (this.fill === 0) this.from = currentFrame;
    for (let i = 0; i < ch.length; ) {
      const n = Math.min(ch.length - i, this.size - this.fill);
      this.buf.set(ch.subarray(i, i + n), this.fill);
      this.fill += n;
      i += n;
      if (this.fill === this.size) this.send();
    }
    return true;
  }
}
registerProcessor("${PROCESSOR}", SoundTap);
`;

// A context of its own for each take, closed when the take ends. A context kept open between
// takes kept every take's microphone source in WebKit, with the capture's threads, for as long
// as the page lived; a closed one lets them go, and its worklet thread, once it is collected.
const takeContexts = new Set<AudioContext>();

/** A new running context for a take's sound. */
export function takeAudioContext(): AudioContext {
  const ctx = new AudioContext();
  takeContexts.add(ctx);
  void ctx.resume().catch(() => {});
  return ctx;
}

/** The take that used the context has ended: it closes. */
export function endTakeAudio(ctx: AudioContext): void {
  takeContexts.delete(ctx);
  if (ctx.state !== "closed") void ctx.close().catch(() => {});
}

if (typeof window !== "undefined") {
  window.addEventListener("pagehide", (e) => {
    if (e.persisted) return;
    dropTakeSound();
    takeContexts.forEach(endTakeAudio);
  });
}

// The next take's sound, made ready before it goes live: a new context takes a busy page
// seconds to start hearing, and every word said meanwhile would be lost. It keeps what it
// hears for a few seconds until a take claims it; the take keeps what falls after its start.
interface HeldBlock {
  frame: number;
  samples: Float32Array<ArrayBuffer>;
  seenMs: number;
}
interface ReadySound {
  tracks: readonly MediaStreamTrack[];
  ctx: AudioContext;
  tap: Promise<SoundTap | null>;
  held: HeldBlock[];
  to: SoundBlock | null;
  /** When the take that will claim it went live (page time, ms): what follows is kept, however long it waits. */
  keepFrom: number | null;
}
/** How much a ready sound keeps of what it heard before a take claims it. */
export const READY_HOLD_MS = 4000;
let ready: ReadySound | null = null;

const sameTracks = (a: readonly MediaStreamTrack[], b: readonly MediaStreamTrack[]) =>
  a.length === b.length && a.every((t, i) => t === b[i]);

/** Opens the sound for a take of these microphone tracks and starts hearing, unless it is open already. */
export function readyTakeSound(tracks: readonly MediaStreamTrack[]): void {
  if (tracks.length === 0 || (ready && sameTracks(ready.tracks, tracks) && ready.ctx.state !== "closed")) return;
  dropTakeSound();
  const ctx = takeAudioContext();
  const r: ReadySound = { tracks, ctx, tap: Promise.resolve(null), held: [], to: null, keepFrom: null };
  const source = ctx.createMediaStreamSource(new MediaStream([...tracks]));
  r.tap = openSoundTap(ctx, source, (frame, samples, seenMs) => {
    if (r.to) return r.to(frame, samples, seenMs);
    r.held.push({ frame, samples, seenMs });
    // A second before the take's start stays too: the quickest arrivals show where blocks belong.
    const from = r.keepFrom === null ? seenMs - READY_HOLD_MS : Math.min(r.keepFrom - 1000, seenMs - READY_HOLD_MS);
    while (r.held.length > 0 && r.held[0].seenMs < from) r.held.shift();
  }).catch(() => null);
  ready = r;
}

/** A take went live at page time `at`: the ready sound keeps all it hears from then on until the take claims it. */
export function keepTakeSoundFrom(at: number): void {
  if (ready) ready.keepFrom = at;
}

/**
 * The ready sound of these tracks, now the take's: `hear` hands it what it holds at once and the
 * rest as it comes. Null when none is ready for them (the take then opens its own).
 */
export function claimTakeSound(
  tracks: readonly MediaStreamTrack[],
): { ctx: AudioContext; tap: Promise<SoundTap | null>; hear: (onBlock: SoundBlock) => void } | null {
  const r = ready;
  if (!r || !sameTracks(r.tracks, tracks) || r.ctx.state === "closed") return null;
  ready = null;
  const hear = (onBlock: SoundBlock) => {
    const held = r.held;
    r.held = [];
    r.to = onBlock;
    for (const b of held) onBlock(b.frame, b.samples, b.seenMs);
  };
  return { ctx: r.ctx, tap: r.tap, hear };
}

/** Closes a ready sound no take claimed (the devices were let go). */
export function dropTakeSound(): void {
  const r = ready;
  ready = null;
  if (!r) return;
  void r.tap.then((tap) => tap?.close());
  endTakeAudio(r.ctx);
}

const loaded = new WeakMap<BaseAudioContext, Promise<boolean>>();

function loadWorklet(ctx: AudioContext): Promise<boolean> {
  let pending = loaded.get(ctx);
  if (!pending) {
    const worklet = (ctx as { audioWorklet?: AudioWorklet }).audioWorklet;
    if (!worklet || typeof AudioWorkletNode !== "function") pending = Promise.resolve(false);
    else {
      const url = URL.createObjectURL(new Blob([TAP_WORKLET_SOURCE], { type: "text/javascript" }));
      pending = worklet.addModule(url).then(
        () => true,
        () => false,
      );
      void pending.finally(() => URL.revokeObjectURL(url));
    }
    loaded.set(ctx, pending);
  }
  return pending;
}

// The worklet's node, or null where the engine won't make one.
function workletTap(ctx: AudioContext, onBlock: SoundBlock): { node: AudioWorkletNode } | null {
  try {
    const node = new AudioWorkletNode(ctx, PROCESSOR, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: "explicit",
      channelInterpretation: "speakers",
      processorOptions: { block: TAP_BLOCK },
    });
    node.port.onmessage = (e: MessageEvent<{ frame: number; samples: Float32Array<ArrayBuffer> }>) =>
      onBlock(e.data.frame, e.data.samples, performance.now());
    return { node };
  } catch {
    return null;
  }
}

/** Taps `source` for its first channel; the tap runs through a muted gain, so nothing is heard. */
export async function openSoundTap(ctx: AudioContext, source: AudioNode, onBlock: SoundBlock): Promise<SoundTap> {
  const mute = ctx.createGain();
  mute.gain.value = 0;
  mute.connect(ctx.destination);
  let tap: AudioNode;
  let stop: () => void;
  let port: MessagePort | null = null;
  const worklet = (await loadWorklet(ctx)) ? workletTap(ctx, onBlock) : null;
  if (worklet) {
    tap = worklet.node;
    stop = () => worklet.node.port.postMessage("stop");
    port = worklet.node.port;
  } else {
    const node = ctx.createScriptProcessor(TAP_BLOCK * 2, 1, 1);
    let on = true;
    node.onaudioprocess = (e) => {
      if (!on) return;
      const samples = new Float32Array(e.inputBuffer.getChannelData(0));
      onBlock(Math.round(e.playbackTime * ctx.sampleRate), samples, performance.now());
    };
    stop = () => (on = false);
    tap = node;
  }
  source.connect(tap);
  tap.connect(mute);
  return {
    stop,
    close: () => {
      for (const node of [source, tap, mute]) {
        try {
          node.disconnect();
        } catch {
          // Already apart.
        }
      }
      // A port left open keeps the audio thread's processor, and WebKit's worklet thread, alive.
      if (port) {
        port.onmessage = null;
        port.close();
      }
    },
  };
}
