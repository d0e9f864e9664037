// The notice shown while the device holds scripts the library could not read: a newer
// version's database, one that would not open, or entries of an old list.
import { readProblemText, useLibraryReadProblem } from "./scripts";

export function ReadProblemNotice({ className }: { className: string }) {
  const problem = useLibraryReadProblem();
  if (!problem) return null;
  return (
    <div className={className} role="alert">
      {readProblemText(problem).map((line) => (
        <p key={line}>{line}</p>
      ))}
    </div>
  );
}
