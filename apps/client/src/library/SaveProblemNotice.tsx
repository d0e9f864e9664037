// The notice shown while the device refuses to store some scripts: they live in this page only.
// Scripts that wait for the network instead are told of where they are written.
import { saveProblemText, useLibrarySaveProblem } from "./scripts";

export function SaveProblemNotice({ className }: { className: string }) {
  const problem = useLibrarySaveProblem();
  if (!problem || problem.waiting) return null;
  return (
    <p className={className} role="alert">
      {saveProblemText(problem)}
    </p>
  );
}
