// Stands in for the export step until the pack export screen joins this branch.
import type { PackStepProps } from "./stepProps";

export function ExportStepHolder(_props: PackStepProps) {
  return <div className="cm-body pk-body-export" />;
}
