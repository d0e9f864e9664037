// The desk's pairing dialog. Pairing is not built yet: the dialog shows nothing.
export function PairDialog(_props: { onClose: () => void }) {
  return null;
}
