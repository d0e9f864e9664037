// The sign-in form. Not built yet: it shows nothing.
export type SignInLook = "desk" | "tablet";

export function SignInForm(_props: { look: SignInLook; onDone?: () => void; onCancel?: () => void }) {
  return null;
}
