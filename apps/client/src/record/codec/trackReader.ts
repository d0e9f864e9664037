// A worker's reader of a camera track's frames, where the engine lets a worker read one
// (its track processing); null where it doesn't or refuses this track.
type Processor = new (init: { track: MediaStreamTrack }) => { readable: ReadableStream<VideoFrame> };

export function trackReader(track: MediaStreamTrack): ReadableStreamDefaultReader<VideoFrame> | null {
  const Reads = (globalThis as { MediaStreamTrackProcessor?: Processor }).MediaStreamTrackProcessor;
  try {
    return typeof Reads === "function" ? new Reads({ track }).readable.getReader() : null;
  } catch {
    return null;
  }
}
