// The notice shown while some scripts live in this page only: the device refused them, or
// the code that stores them waits for the network.
import { saveProblemText, useLibrarySaveProblem } from "./scripts";

export function SaveProblemNotice({ className }: { className: string }) {
  const problem = useLibrarySaveProblem();
  if (!problem) return null;
  return (
    <p className={className} role={problem.waiting ? "status" : "alert"}>
      {saveProblemText(problem)}
    </p>
  );
}
