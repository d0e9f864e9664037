// The sign-in form, fetched when it is first shown, so a page that never signs in does not load it.
import { Suspense, lazy, type ComponentProps } from "react";
import type { SignInForm as Form } from "./SignInForm";

const Loaded = lazy(() => import("./SignInForm").then((m) => ({ default: m.SignInForm })));

export function SignInForm(props: ComponentProps<typeof Form>) {
  return (
    <Suspense fallback={null}>
      <Loaded {...props} />
    </Suspense>
  );
}
