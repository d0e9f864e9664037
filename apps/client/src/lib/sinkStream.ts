// A WritableStream whose sink can be let go. WebKitGTK keeps the sink of every WritableStream
// a page makes for as long as the page lives, closed or not, and with it all its functions
// reach: a take's recorder, its camera and microphone, a mended file. The sink handed here is
// held only until the stream is closed or aborted, or `letGo` is called; what the engine keeps
// after that is an empty shell.

export interface SinkStream<W> {
  stream: WritableStream<W>;
  /** Drops the sink: later writes go nowhere. For a stream that may never be closed. */
  letGo(): void;
}

export function sinkStream<W>(sink: UnderlyingSink<W>, strategy?: QueuingStrategy<W>): SinkStream<W> {
  // Only `held` is reached from the functions below, so nothing of the caller's scope is.
  let held: UnderlyingSink<W> | null = sink;
  const take = () => {
    const s = held;
    held = null;
    return s;
  };
  const stream = new WritableStream<W>(
    {
      start: (controller) => held?.start?.(controller),
      write: (chunk, controller) => held?.write?.(chunk, controller),
      close: () => take()?.close?.(),
      abort: (reason) => take()?.abort?.(reason),
    },
    strategy,
  );
  return {
    stream,
    letGo: () => {
      held = null;
    },
  };
}
