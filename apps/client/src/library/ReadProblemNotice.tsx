// The notice shown while the device holds scripts the library could not read: a newer
// version's database, one that would not open, or entries of an old list. Fetched only
// when there is something to say.
import { useLibraryReadProblem, type LibraryReadProblem } from "./scripts";

/** The sentences shown while the library holds scripts it could not read. */
export function readProblemText(p: LibraryReadProblem): string[] {
  const out: string[] = [];
  if (p.newer)
    out.push(
      "Your scripts on this device were saved by a newer version of Norvela, which this version can’t read. Nothing has been removed: open Norvela’s newest version to see them.",
    );
  else if (p.unopened)
    out.push(
      "Norvela couldn’t open the scripts stored on this device, so they aren’t shown. Nothing has been removed: reload the page to try again.",
    );
  if (p.unreadable > 0) {
    const n = p.unreadable === 1 ? "1 script" : `${p.unreadable.toLocaleString("en-GB")} scripts`;
    out.push(
      `${n} kept by an earlier version of Norvela couldn’t be read. The rest are in your library, and the old copy stays on this device untouched.`,
    );
  }
  return out;
}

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
