// The pair dialog, fetched when it is first opened: its QR code maker stays out of the desk's first load.
import { Suspense, lazy, type ComponentProps } from "react";
import type { PairDialog as Dialog } from "./PairDialog";

const Loaded = lazy(() => import("./PairDialog").then((m) => ({ default: m.PairDialog })));

export function PairDialog(props: ComponentProps<typeof Dialog>) {
  return (
    <Suspense fallback={null}>
      <Loaded {...props} />
    </Suspense>
  );
}
