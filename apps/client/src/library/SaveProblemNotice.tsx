// The notice shown while the device refuses to store some scripts: they live in this page only.
import { saveProblemText, useLibrarySaveProblem } from "./scripts";

export function SaveProblemNotice({ className }: { className: string }) {
  const problem = useLibrarySaveProblem();
  if (!problem) return null;
  return (
    <p className={className} role="alert">
      {saveProblemText(problem)}
    </p>
  );
}
