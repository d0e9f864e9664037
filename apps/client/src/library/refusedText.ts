// The rest of the notice for scripts the device refused to store. Only the code that writes
// can meet a refusal, so the words come with it rather than before the first paint.
export const REFUSED_REST =
  ": it is out of room or refused the write. Free up some space; Norvela keeps trying, and nothing is lost while this page stays open.";
