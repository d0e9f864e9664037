// The one sign-in form: e-mail code, password, Google or Apple, new accounts and
// password resets, in the desk's look or the reader's.
import { useEffect, useRef, useState, type CSSProperties, type FormEvent } from "react";
import { ApiError } from "./api";
import {
  getServerConfig,
  resetPassword,
  sendEmailCode,
  signInWithCode,
  signInWithPassword,
  signInWithProvider,
  signUpWithEmail,
  type ServerConfig,
  type SignInProvider,
} from "./auth";

export type SignInLook = "desk" | "tablet";
export type SignInMode = "code" | "code-sent" | "password" | "signup" | "reset" | "reset-sent";

export interface SignInLookStyle {
  input: string;
  submit: string;
  secondary: string;
  link: string;
  cancel: string;
  title: CSSProperties;
  controlHeight: number;
}

export const SIGN_IN_LOOKS: Record<SignInLook, SignInLookStyle> = {
  desk: {
    input: "dk-input",
    submit: "btn btn-primary",
    secondary: "btn btn-secondary",
    link: "dk-link-btn",
    cancel: "btn btn-ghost",
    title: { fontFamily: "var(--f-display)", fontSize: 28, fontWeight: 700, letterSpacing: "-0.02em" },
    controlHeight: 46,
  },
  tablet: {
    input: "tb-input",
    submit: "tb-plain-btn light",
    secondary: "tb-plain-btn",
    link: "tb-link",
    cancel: "tb-plain-btn",
    title: { fontFamily: "var(--f-display)", fontSize: 30, fontWeight: 700, letterSpacing: "-0.02em", lineHeight: 1.05 },
    controlHeight: 54,
  },
};

export const SIGN_IN_TITLES: Record<SignInMode, string> = {
  code: "Sign in to sync",
  "code-sent": "Check your email",
  password: "Sign in to sync",
  signup: "Create your account",
  reset: "Reset your password",
  "reset-sent": "Choose a new password",
};

export const SIGN_IN_SUBMIT: Record<SignInMode, string> = {
  code: "Email me a code",
  "code-sent": "Sign in",
  password: "Sign in",
  signup: "Create account",
  reset: "Email me a code",
  "reset-sent": "Save and sign in",
};

export const SIGN_IN_INTRO = "Your scripts appear on every device you sign in on. Audio never leaves your device.";
export const PASSWORD_TOO_SHORT = "Use at least 8 characters for your password.";
export const MIN_PASSWORD = 8;

export const GOOGLE_SCRIPT = "https://accounts.google.com/gsi/client";
export const APPLE_SCRIPT = "https://appleid.cdn-apple.com/appleauth/static/jsapi/appleid/1/en_US/appleid.auth.js";

/** True for a request that could not be made at all (fetch rejects with a TypeError). */
function isNetworkFailure(error: unknown): boolean {
  return error instanceof TypeError && !(error instanceof ApiError);
}

/** A plain sentence for a failed sign-in step. */
export function signInErrorText(error: unknown): string {
  if (isNetworkFailure(error)) return "Can't reach Norvela right now. Check your connection and try again.";
  const message = error instanceof Error ? error.message : "";
  const lower = message.toLowerCase();
  if (error instanceof ApiError && /invalid otp|invalid code|otp expired|too many attempts/.test(lower)) {
    return "That code didn’t work. Check it, or send a new one.";
  }
  if (error instanceof ApiError && error.status === 401) return "That email and password don’t match.";
  if (lower.includes("already exists") || lower.includes("already registered")) {
    return "There’s already an account with that email. Sign in instead.";
  }
  if (lower.includes("password") && (lower.includes("short") || lower.includes("least"))) return PASSWORD_TOO_SHORT;
  if (lower.includes("email is not set up") || lower.includes("resend")) {
    return "Email codes aren’t working right now. Use your password instead.";
  }
  if (error instanceof ApiError) return message;
  return "Something went wrong. Please try again.";
}

const scripts = new Map<string, Promise<void>>();

/** Adds one script element per address for the page's life; a failed load may be tried again. */
export function loadScriptOnce(address: string): Promise<void> {
  const known = scripts.get(address);
  if (known) return known;
  const loading = new Promise<void>((resolve, reject) => {
    const el = document.createElement("script");
    el.src = address;
    el.async = true;
    el.onload = () => resolve();
    el.onerror = () => {
      scripts.delete(address);
      el.remove();
      reject(new Error("Couldn't load " + address));
    };
    document.head.appendChild(el);
  });
  scripts.set(address, loading);
  return loading;
}

export interface CodeInputProps {
  className?: string;
  value: string;
  onChange: (value: string) => void;
  onComplete?: (code: string) => void;
}

/** Six digits, nothing else; tells once when the code is complete, and again only after it was cut short. */
export function CodeInput({ className, value, onChange, onComplete }: CodeInputProps) {
  const complete = useRef(onComplete);
  complete.current = onComplete;
  const told = useRef(false);

  useEffect(() => {
    if (value.length < 6) told.current = false;
    else if (!told.current) {
      told.current = true;
      complete.current?.(value);
    }
  }, [value]);

  return (
    <input
      className={className}
      value={value}
      onChange={(e) => onChange(e.target.value.replace(/\D/g, "").slice(0, 6))}
      inputMode="numeric"
      autoComplete="one-time-code"
      autoFocus
      placeholder="6-digit code"
      aria-label="6-digit code"
      style={{ fontFamily: "var(--f-mono)", fontSize: 24, letterSpacing: "0.3em", textAlign: "center", width: "100%" }}
    />
  );
}

interface GoogleId {
  initialize(options: { client_id: string; callback: (answer: { credential?: string }) => void }): void;
  renderButton(el: HTMLElement, options: Record<string, unknown>): void;
}

interface AppleAuth {
  init(options: { clientId: string; scope: string; redirectURI: string; usePopup: boolean }): void;
  signIn(): Promise<{ authorization?: { id_token?: string } }>;
}

export function GoogleButton({ clientId, onToken }: { clientId: string; onToken: (token: string) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const latest = useRef(onToken);
  latest.current = onToken;

  useEffect(() => {
    let live = true;
    loadScriptOnce(GOOGLE_SCRIPT)
      .then(() => {
        const id = (window as unknown as { google?: { accounts?: { id?: GoogleId } } }).google?.accounts?.id;
        if (!live || !id || !box.current) return;
        id.initialize({
          client_id: clientId,
          callback: (answer) => {
            if (answer?.credential) latest.current(answer.credential);
          },
        });
        id.renderButton(box.current, {
          theme: "outline",
          size: "large",
          text: "continue_with",
          shape: "rectangular",
          width: 320,
        });
      })
      .catch(() => {
        // The box stays empty: the other ways of signing in still work.
      });
    return () => {
      live = false;
    };
  }, [clientId]);

  return <div ref={box} style={{ display: "flex", justifyContent: "center", minHeight: 44 }} />;
}

export function AppleButton({
  clientId,
  className,
  height,
  onToken,
}: {
  clientId: string;
  className?: string;
  height?: number;
  onToken: (token: string) => void;
}) {
  const [auth, setAuthApi] = useState<AppleAuth | null>(null);

  useEffect(() => {
    let live = true;
    loadScriptOnce(APPLE_SCRIPT)
      .then(() => {
        const api = (window as unknown as { AppleID?: { auth?: AppleAuth } }).AppleID?.auth;
        if (!live || !api) return;
        api.init({ clientId, scope: "name email", redirectURI: window.location.origin, usePopup: true });
        setAuthApi(api);
      })
      .catch(() => {
        // The button stays disabled.
      });
    return () => {
      live = false;
    };
  }, [clientId]);

  async function click() {
    if (!auth) return;
    try {
      const answer = await auth.signIn();
      const token = answer?.authorization?.id_token;
      if (token) onToken(token);
    } catch {
      // Closed or refused at Apple: nothing to do.
    }
  }

  return (
    <button type="button" className={className} disabled={!auth} onClick={click} style={{ width: "100%", height }}>
      Continue with Apple
    </button>
  );
}

export interface SignInFormProps {
  look: SignInLook;
  onDone?: () => void;
  onCancel?: () => void;
}

export function SignInForm({ look, onDone, onCancel }: SignInFormProps) {
  const cls = SIGN_IN_LOOKS[look];
  const [config, setConfig] = useState<ServerConfig | null>(null);
  const [mode, setModeState] = useState<SignInMode>("password");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const mounted = useRef(true);
  const busyRef = useRef(false);

  useEffect(() => {
    mounted.current = true;
    getServerConfig().then((c) => {
      if (!mounted.current) return;
      setConfig(c);
      if (c.emailCodes) setMode("code");
    });
    return () => {
      mounted.current = false;
    };
  }, []);

  const emailCodes = !!config?.emailCodes;

  function setMode(next: SignInMode) {
    setModeState(next);
    setError("");
    setNote("");
    setCode("");
  }

  async function act(action: () => Promise<void>) {
    if (busyRef.current) return;
    busyRef.current = true;
    setError("");
    setBusy(true);
    try {
      await action();
    } catch (e) {
      if (mounted.current) setError(signInErrorText(e));
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  }

  const done = () => onDone?.();

  function submit(given: string = code) {
    const mail = email.trim();
    void act(async () => {
      switch (mode) {
        case "code":
          await sendEmailCode(email, "sign-in");
          setMode("code-sent");
          setNote("We sent a 6-digit code to " + mail + ".");
          return;
        case "code-sent":
          await signInWithCode(email, given);
          return done();
        case "password":
          await signInWithPassword(email, password);
          return done();
        case "signup":
          if (password.length < MIN_PASSWORD) throw new Error(PASSWORD_TOO_SHORT);
          await signUpWithEmail(name, email, password);
          return done();
        case "reset":
          await sendEmailCode(email, "forget-password");
          setMode("reset-sent");
          setNote("We sent a 6-digit code to " + mail + ".");
          return;
        case "reset-sent":
          if (password.length < MIN_PASSWORD) throw new Error(PASSWORD_TOO_SHORT);
          await resetPassword(email, given, password);
          return done();
      }
    });
  }

  function onSubmit(e: FormEvent) {
    e.preventDefault();
    submit();
  }

  function withProvider(provider: SignInProvider) {
    return (token: string) =>
      void act(async () => {
        await signInWithProvider(provider, token);
        done();
      });
  }

  const codeMode = mode === "code-sent" || mode === "reset-sent";
  const showEmail = mode === "code" || mode === "password" || mode === "signup" || mode === "reset";
  const showPassword = mode === "password" || mode === "signup" || mode === "reset-sent";
  const providers = (mode === "code" || mode === "password") && !!(config?.google || config?.apple);
  const back = () => setMode(emailCodes ? "code" : "password");
  const passwordPlaceholder =
    mode === "password" ? "Password" : mode === "reset-sent" ? "New password (8+ characters)" : "Password (8+ characters)";
  const control: CSSProperties = { height: cls.controlHeight, width: "100%" };
  const link = (label: string, onClick: () => void) => (
    <button type="button" className={cls.link} onClick={onClick}>
      {label}
    </button>
  );

  return (
    <form onSubmit={onSubmit} style={{ display: "flex", flexDirection: "column", gap: 14 }}>
      <h2 style={{ ...cls.title, margin: 0 }}>{SIGN_IN_TITLES[mode]}</h2>
      <p style={{ fontSize: 14, color: "var(--mt)", margin: 0 }}>{note || SIGN_IN_INTRO}</p>
      {providers && (
        <>
          {config?.google && <GoogleButton clientId={config.google} onToken={withProvider("google")} />}
          {config?.apple && (
            <AppleButton
              clientId={config.apple}
              className={cls.secondary}
              height={cls.controlHeight}
              onToken={withProvider("apple")}
            />
          )}
          <div style={{ textAlign: "center", fontFamily: "var(--f-mono)", fontSize: 11, color: "var(--mt)" }}>OR</div>
        </>
      )}
      {mode === "signup" && (
        <input
          className={cls.input}
          value={name}
          onChange={(e) => setName(e.target.value)}
          placeholder="Name (optional)"
          aria-label="Name (optional)"
          autoComplete="name"
          style={control}
        />
      )}
      {showEmail && (
        <input
          key="email"
          className={cls.input}
          type="email"
          required
          autoFocus
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          placeholder="Email"
          aria-label="Email"
          autoComplete="email"
          style={control}
        />
      )}
      {codeMode && (
        <CodeInput
          className={cls.input}
          value={code}
          onChange={setCode}
          onComplete={mode === "code-sent" ? (full) => submit(full) : undefined}
        />
      )}
      {showPassword && (
        <input
          className={cls.input}
          type="password"
          required
          minLength={mode === "password" ? undefined : MIN_PASSWORD}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          placeholder={passwordPlaceholder}
          aria-label={passwordPlaceholder}
          autoComplete={mode === "password" ? "current-password" : "new-password"}
          style={control}
        />
      )}
      {error && (
        <p role="alert" style={{ color: "var(--amber)", margin: 0, fontSize: 14 }}>
          {error}
        </p>
      )}
      <div style={{ display: "flex", gap: 10 }}>
        <button
          type="submit"
          className={cls.submit}
          disabled={busy || (codeMode && code.length !== 6)}
          style={{ flex: 1, height: cls.controlHeight }}
        >
          {busy ? "One moment…" : SIGN_IN_SUBMIT[mode]}
        </button>
        {onCancel && (
          <button type="button" className={cls.cancel} onClick={onCancel} style={{ height: cls.controlHeight }}>
            Not now
          </button>
        )}
      </div>
      <div style={{ display: "flex", flexWrap: "wrap", gap: "8px 16px", justifyContent: "center" }}>
        {mode === "code" && link("Use a password instead", () => setMode("password"))}
        {mode === "code-sent" && (
          <>
            {link("Send a new code", () =>
              void act(async () => {
                await sendEmailCode(email, "sign-in");
                setNote("New code sent to " + email.trim() + ".");
              }),
            )}
            {link("Use a different email", () => setMode("code"))}
          </>
        )}
        {mode === "password" && (
          <>
            {emailCodes && link("Email me a code instead", () => setMode("code"))}
            {emailCodes && link("Forgot your password?", () => setMode("reset"))}
            {link("New to Norvela? Create an account", () => setMode("signup"))}
          </>
        )}
        {(mode === "signup" || mode === "reset" || mode === "reset-sent") && link("Back to sign in", back)}
      </div>
    </form>
  );
}
