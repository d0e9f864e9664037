// The two failures of the voice road that callers tell apart.

/** The engine cannot load, start or run, or the microphone failed for another reason. */
export class EngineError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "EngineError";
  }
}

/** The microphone was refused. */
export class MicDeniedError extends Error {
  constructor(message = "mic") {
    super(message);
    this.name = "MicDeniedError";
  }
}
