// Sound alignment: finds how far a second recording's clock runs ahead of a
// take's by matching the loudness of their sound over time.

export interface SoundAlignment {
  /** The other recording's time that matches take time t is t + offset. */
  offset: number;
  confidence: number;
}

export function alignBySound(
  take: Float32Array,
  takeRate: number,
  other: Float32Array,
  otherRate: number,
): SoundAlignment | null {
  void take;
  void takeRate;
  void other;
  void otherRate;
  return null;
}
