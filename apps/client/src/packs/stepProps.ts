// What the pack screen hands each of its steps.
import type { ContentPack, PackStepId, TimedSection } from "./model";

export interface PackStepProps {
  pack: ContentPack;
  update: (fn: (pack: ContentPack) => ContentPack) => void;
  outline: TimedSection[];
  go: (step: PackStepId) => void;
}
