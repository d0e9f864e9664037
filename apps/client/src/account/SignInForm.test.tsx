// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { ApiError } from "./api";
import { getServerConfig, readAuth, setAuth, type ServerConfig } from "./auth";
import { CodeInput, loadScriptOnce, SignInForm, signInErrorText } from "./SignInForm";
import { HandoffPage } from "./HandoffPage";

vi.mock("./sync", async (original) => ({
  ...(await original<typeof import("./sync")>()),
  syncNow: vi.fn(() => Promise.resolve()),
}));

vi.mock("./auth", async (original) => ({
  ...(await original<typeof import("./auth")>()),
  getServerConfig: vi.fn(),
}));

interface Call {
  path: string;
  body: any;
}

let calls: Call[];
let routes: Record<string, (body: any) => Response | Promise<Response>>;

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

const signedIn = () => json(200, { token: "tok", user: { id: "u1", email: "sam@example.com", name: "Sam" } });
const paths = () => calls.map((c) => c.path);

function serverConfig(config: Partial<ServerConfig>) {
  vi.mocked(getServerConfig).mockResolvedValue({ emailCodes: false, google: null, apple: null, ...config });
}

beforeEach(() => {
  localStorage.clear();
  setAuth(null);
  calls = [];
  routes = {};
  serverConfig({});
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = new URL(url).pathname;
      const body = typeof init.body === "string" ? JSON.parse(init.body) : undefined;
      calls.push({ path, body });
      const route = routes[path];
      if (!route) throw new TypeError("Failed to fetch");
      return route(body);
    }),
  );
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const title = () => screen.getByRole("heading").textContent;

describe("signInErrorText", () => {
  test.each([
    [new TypeError("Failed to fetch"), "Can't reach Norvela right now. Check your connection and try again."],
    [new ApiError("Invalid OTP", 401), "That code didn’t work. Check it, or send a new one."],
    [new ApiError("The OTP EXPIRED", 400), "That code didn’t work. Check it, or send a new one."],
    [new ApiError("Too many attempts, wait a while", 429), "That code didn’t work. Check it, or send a new one."],
    [new ApiError("Invalid email or password", 401), "That email and password don’t match."],
    [new ApiError("User already exists", 422), "There’s already an account with that email. Sign in instead."],
    [new ApiError("This e-mail is already registered", 400), "There’s already an account with that email. Sign in instead."],
    [new ApiError("Password is too short", 400), "Use at least 8 characters for your password."],
    [new ApiError("Password must have at least 8 characters", 400), "Use at least 8 characters for your password."],
    [new ApiError("Email is not set up on this server", 503), "Email codes aren’t working right now. Use your password instead."],
    [new ApiError("Please wait before you resend", 429), "Email codes aren’t working right now. Use your password instead."],
    [new ApiError("Request failed (502)", 502), "Request failed (502)"],
    [new Error("boom"), "Something went wrong. Please try again."],
    ["nothing useful", "Something went wrong. Please try again."],
  ])("%s → %s", (error, text) => {
    expect(signInErrorText(error)).toBe(text);
  });
});

describe("SignInForm", () => {
  test("without e-mail codes it stays on the password mode, with no code links and no provider buttons", async () => {
    render(<SignInForm look="desk" />);
    await act(async () => {});
    expect(title()).toBe("Sign in to sync");
    expect(screen.getByLabelText("Password").getAttribute("autocomplete")).toBe("current-password");
    expect(screen.getByLabelText("Password").hasAttribute("minlength")).toBe(false);
    expect(screen.queryByText("Email me a code instead")).toBeNull();
    expect(screen.queryByText("Forgot your password?")).toBeNull();
    expect(screen.queryByText("OR")).toBeNull();
    expect(screen.queryByText("Not now")).toBeNull();
    expect(button("Sign in").className).toBe("btn btn-primary");
    expect(screen.getByLabelText("Email").className).toBe("dk-input");
    expect(document.activeElement).toBe(screen.getByLabelText("Email"));
    fireEvent.click(button("New to Norvela? Create an account"));
    expect(title()).toBe("Create your account");
    fireEvent.click(button("Back to sign in"));
    expect(title()).toBe("Sign in to sync");
    expect(screen.getByLabelText("Password")).toBeTruthy();
  });

  test("e-mail code: sends a code, keeps only six digits, signs in on the sixth and again after a retype", async () => {
    serverConfig({ emailCodes: true });
    routes["/api/auth/email-otp/send-verification-otp"] = () => json(200, { success: true });
    routes["/api/auth/sign-in/email-otp"] = signedIn;
    const onDone = vi.fn();
    const onCancel = vi.fn();
    render(<SignInForm look="tablet" onDone={onDone} onCancel={onCancel} />);
    await act(async () => {});
    expect(title()).toBe("Sign in to sync");
    expect(button("Email me a code").className).toBe("tb-plain-btn light");
    expect(button("Not now").className).toBe("tb-plain-btn");
    expect(screen.getByText("Use a password instead")).toBeTruthy();
    type("Email", "  sam@example.com ");
    await act(async () => {
      fireEvent.click(button("Email me a code"));
    });
    expect(calls[0]).toEqual({
      path: "/api/auth/email-otp/send-verification-otp",
      body: { email: "sam@example.com", type: "sign-in" },
    });
    expect(title()).toBe("Check your email");
    expect(screen.getByText("We sent a 6-digit code to sam@example.com.")).toBeTruthy();
    expect(screen.queryByLabelText("Email")).toBeNull();
    const codeField = screen.getByLabelText("6-digit code") as HTMLInputElement;
    expect(document.activeElement).toBe(codeField);
    expect(button("Sign in").hasAttribute("disabled")).toBe(true);
    await act(async () => {
      fireEvent.change(codeField, { target: { value: "12 a3" } });
    });
    expect(codeField.value).toBe("123");
    expect(calls).toHaveLength(1);
    await act(async () => {
      fireEvent.change(codeField, { target: { value: "12 a3-45x6789" } });
    });
    expect(codeField.value).toBe("123456");
    expect(calls[1]).toEqual({ path: "/api/auth/sign-in/email-otp", body: { email: "sam@example.com", otp: "123456" } });
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(readAuth()?.user.email).toBe("sam@example.com");
    await act(async () => {
      fireEvent.change(codeField, { target: { value: "12345" } });
    });
    await act(async () => {
      fireEvent.change(codeField, { target: { value: "123457" } });
    });
    expect(calls.filter((c) => c.path === "/api/auth/sign-in/email-otp").map((c) => c.body.otp)).toEqual(["123456", "123457"]);
    expect(onDone).toHaveBeenCalledTimes(2);
    fireEvent.click(button("Not now"));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  test("a refused code shows the code sentence even with status 401, and a new code can be sent", async () => {
    serverConfig({ emailCodes: true });
    routes["/api/auth/email-otp/send-verification-otp"] = () => json(200, {});
    routes["/api/auth/sign-in/email-otp"] = () => json(401, { message: "Invalid OTP" });
    render(<SignInForm look="desk" />);
    await act(async () => {});
    type("Email", "sam@example.com");
    await act(async () => {
      fireEvent.submit(screen.getByLabelText("Email").closest("form")!);
    });
    await act(async () => {
      type("6-digit code", "654321");
    });
    expect(screen.getByRole("alert").textContent).toBe("That code didn’t work. Check it, or send a new one.");
    expect(title()).toBe("Check your email");
    await act(async () => {
      fireEvent.click(button("Send a new code"));
    });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("New code sent to sam@example.com.")).toBeTruthy();
    fireEvent.click(button("Use a different email"));
    expect(title()).toBe("Sign in to sync");
    expect((screen.getByLabelText("Email") as HTMLInputElement).value).toBe("sam@example.com");
  });

  test.each([
    ["a wrong password", () => json(401, { message: "Invalid email or password" }), "That email and password don’t match."],
    ["no connection", () => Promise.reject(new TypeError("Failed to fetch")), "Can't reach Norvela right now. Check your connection and try again."],
  ])("password sign-in with %s shows its sentence and keeps the fields", async (_name, reply, text) => {
    routes["/api/auth/sign-in/email"] = reply;
    const onDone = vi.fn();
    render(<SignInForm look="desk" onDone={onDone} />);
    await act(async () => {});
    type("Email", "sam@example.com");
    type("Password", "secret-1");
    await act(async () => {
      fireEvent.click(button("Sign in"));
    });
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("secret-1");
    expect(onDone).not.toHaveBeenCalled();
    expect(readAuth()).toBeNull();
  });

  test("the button says One moment… and is disabled while a request is out", async () => {
    let finish!: (r: Response) => void;
    routes["/api/auth/sign-in/email"] = () => new Promise((ok) => (finish = ok));
    const onDone = vi.fn();
    render(<SignInForm look="desk" onDone={onDone} />);
    await act(async () => {});
    type("Email", "sam@example.com");
    type("Password", "secret-1");
    await act(async () => {
      fireEvent.click(button("Sign in"));
    });
    expect(button("One moment…").hasAttribute("disabled")).toBe(true);
    await act(async () => {
      finish(signedIn());
    });
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  test("sign-up: a short password never reaches the server; the name falls back to the e-mail", async () => {
    routes["/api/auth/sign-up/email"] = signedIn;
    const onDone = vi.fn();
    render(<SignInForm look="desk" onDone={onDone} />);
    await act(async () => {});
    fireEvent.click(button("New to Norvela? Create an account"));
    const pw = screen.getByLabelText("Password (8+ characters)");
    expect(pw.getAttribute("minlength")).toBe("8");
    expect(pw.getAttribute("autocomplete")).toBe("new-password");
    type("Email", "sam@example.com");
    type("Password (8+ characters)", "short");
    await act(async () => {
      fireEvent.submit(pw.closest("form")!);
    });
    expect(screen.getByRole("alert").textContent).toBe("Use at least 8 characters for your password.");
    expect(calls).toEqual([]);
    type("Password (8+ characters)", "long enough");
    await act(async () => {
      fireEvent.click(button("Create account"));
    });
    expect(calls).toEqual([
      { path: "/api/auth/sign-up/email", body: { name: "sam", email: "sam@example.com", password: "long enough" } },
    ]);
    expect(onDone).toHaveBeenCalled();
  });

  test("reset: code by e-mail, then a new password signs in", async () => {
    serverConfig({ emailCodes: true });
    routes["/api/auth/email-otp/send-verification-otp"] = () => json(200, {});
    routes["/api/auth/email-otp/reset-password"] = () => json(200, { status: true });
    routes["/api/auth/sign-in/email"] = signedIn;
    const onDone = vi.fn();
    render(<SignInForm look="desk" onDone={onDone} />);
    await act(async () => {});
    fireEvent.click(button("Use a password instead"));
    fireEvent.click(button("Forgot your password?"));
    expect(title()).toBe("Reset your password");
    type("Email", "sam@example.com");
    await act(async () => {
      fireEvent.click(button("Email me a code"));
    });
    expect(calls[0].body).toEqual({ email: "sam@example.com", type: "forget-password" });
    expect(title()).toBe("Choose a new password");
    await act(async () => {
      type("6-digit code", "111222");
    });
    expect(calls).toHaveLength(1); // a full code does not submit here
    type("New password (8+ characters)", "brand new pw");
    await act(async () => {
      fireEvent.click(button("Save and sign in"));
    });
    expect(paths()).toEqual([
      "/api/auth/email-otp/send-verification-otp",
      "/api/auth/email-otp/reset-password",
      "/api/auth/sign-in/email",
    ]);
    expect(calls[1].body).toEqual({ email: "sam@example.com", otp: "111222", password: "brand new pw" });
    expect(onDone).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Back to sign in" }));
    expect(screen.getByRole("button", { name: "Email me a code" })).toBeTruthy();
  });

  test("provider buttons show only in the code and password modes when the server names a client", async () => {
    serverConfig({ google: "g-client", apple: "a-client" });
    render(<SignInForm look="desk" />);
    await act(async () => {});
    expect(screen.getByText("OR")).toBeTruthy();
    const apple = button("Continue with Apple");
    expect(apple.hasAttribute("disabled")).toBe(true); // until Apple's script is ready
    expect(apple.className).toBe("btn btn-secondary");
    const sources = [...document.head.querySelectorAll("script")].map((s) => s.src);
    expect(sources).toContain("https://accounts.google.com/gsi/client");
    expect(sources.some((s) => s.startsWith("https://appleid.cdn-apple.com/"))).toBe(true);
    fireEvent.click(button("New to Norvela? Create an account"));
    expect(screen.queryByText("OR")).toBeNull();
    expect(screen.queryByRole("button", { name: "Continue with Apple" })).toBeNull();
  });
});

describe("provider buttons", () => {
  const loaded = (prefix: string) => {
    const el = [...document.head.querySelectorAll("script")].find((s) => s.src.startsWith(prefix));
    if (!el) throw new Error("no script for " + prefix);
    el.dispatchEvent(new Event("load"));
  };

  afterEach(() => {
    delete (window as any).google;
    delete (window as any).AppleID;
  });

  test("Google: drawn with the fixed settings; its credential signs in through the server", async () => {
    let callback!: (answer: { credential?: string }) => void;
    const renderButton = vi.fn();
    const initialize = vi.fn((o: { client_id: string; callback: typeof callback }) => (callback = o.callback));
    (window as any).google = { accounts: { id: { initialize, renderButton } } };
    serverConfig({ google: "g-client" });
    routes["/api/auth/sign-in/social"] = signedIn;
    const onDone = vi.fn();
    render(<SignInForm look="desk" onDone={onDone} />);
    await act(async () => {});
    await act(async () => loaded("https://accounts.google.com/gsi/client"));
    expect(initialize.mock.calls[0][0].client_id).toBe("g-client");
    expect(renderButton.mock.calls[0][1]).toEqual({
      theme: "outline",
      size: "large",
      text: "continue_with",
      shape: "rectangular",
      width: 320,
    });
    expect(screen.queryByRole("button", { name: "Continue with Apple" })).toBeNull();
    await act(async () => callback({ credential: "google-id-token" }));
    expect(calls).toEqual([
      { path: "/api/auth/sign-in/social", body: { provider: "google", idToken: { token: "google-id-token" } } },
    ]);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  test("Apple: ready after its script loads; a token signs in, a cancel does nothing", async () => {
    const init = vi.fn();
    const signIn = vi
      .fn()
      .mockRejectedValueOnce({ error: "popup_closed_by_user" })
      .mockResolvedValueOnce({ authorization: { id_token: "apple-id-token" } });
    (window as any).AppleID = { auth: { init, signIn } };
    serverConfig({ apple: "a-client", emailCodes: true });
    routes["/api/auth/sign-in/social"] = signedIn;
    const onDone = vi.fn();
    render(<SignInForm look="tablet" onDone={onDone} />);
    await act(async () => {});
    const apple = button("Continue with Apple");
    expect(apple.className).toBe("tb-plain-btn");
    expect(apple.style.height).toBe("54px");
    await act(async () => loaded("https://appleid.cdn-apple.com/"));
    expect(apple.hasAttribute("disabled")).toBe(false);
    expect(init).toHaveBeenCalledWith({ clientId: "a-client", scope: "name email", redirectURI: window.location.origin, usePopup: true });
    await act(async () => fireEvent.click(apple));
    expect(calls).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.click(apple));
    expect(calls[0].body).toEqual({ provider: "apple", idToken: { token: "apple-id-token" } });
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});

describe("CodeInput", () => {
  test("tells once at six digits and again only after dropping below six", () => {
    const done = vi.fn();
    const { rerender } = render(<CodeInput value="12345" onChange={() => {}} onComplete={done} />);
    rerender(<CodeInput value="123456" onChange={() => {}} onComplete={done} />);
    rerender(<CodeInput value="123456" onChange={() => {}} onComplete={done} />);
    expect(done.mock.calls).toEqual([["123456"]]);
    rerender(<CodeInput value="12345" onChange={() => {}} onComplete={done} />);
    rerender(<CodeInput value="123450" onChange={() => {}} onComplete={done} />);
    expect(done.mock.calls).toEqual([["123456"], ["123450"]]);
    const field = screen.getByLabelText("6-digit code");
    expect(field.getAttribute("inputmode")).toBe("numeric");
    expect(field.getAttribute("autocomplete")).toBe("one-time-code");
  });
});

describe("loadScriptOnce", () => {
  test("one element per address; a failed load is forgotten and rejects with its text", async () => {
    const a = loadScriptOnce("https://example.test/a.js");
    expect(loadScriptOnce("https://example.test/a.js")).toBe(a);
    const els = document.head.querySelectorAll('script[src="https://example.test/a.js"]');
    expect(els).toHaveLength(1);
    expect((els[0] as HTMLScriptElement).async).toBe(true);
    els[0].dispatchEvent(new Event("load"));
    await expect(a).resolves.toBeUndefined();

    const b = loadScriptOnce("https://example.test/b.js");
    document.head.querySelector('script[src="https://example.test/b.js"]')!.dispatchEvent(new Event("error"));
    await expect(b).rejects.toThrow("Couldn't load https://example.test/b.js");
    const again = loadScriptOnce("https://example.test/b.js");
    expect(again).not.toBe(b);
    expect(document.head.querySelectorAll('script[src="https://example.test/b.js"]')).toHaveLength(1);
  });
});

describe("HandoffPage", () => {
  function open(url: string) {
    const router = createMemoryRouter(
      [
        { path: "/", element: <p>start page</p> },
        { path: "/handoff", element: <HandoffPage /> },
      ],
      { initialEntries: [url] },
    );
    render(<RouterProvider router={router} />);
    return router;
  }

  test("a good code signs in and replaces the page with the start route", async () => {
    routes["/api/handoff/claim"] = () => json(200, { token: "tok-h", user: { id: "u9", email: "h@example.com", name: "H" } });
    const router = open("/handoff?code=abc123");
    expect(screen.getByRole("status").textContent).toBe("Signing you in…");
    await waitFor(() => expect(router.state.location.pathname).toBe("/"));
    expect(router.state.historyAction).toBe("REPLACE");
    expect(calls).toEqual([{ path: "/api/handoff/claim", body: { code: "abc123" } }]);
    expect(readAuth()).toMatchObject({ token: "tok-h" });
  });

  test("no code posts an empty one and, refused, shows the expired text", async () => {
    routes["/api/handoff/claim"] = () => json(410, { message: "expired" });
    open("/handoff");
    await screen.findByText(/That link has run out/);
    expect(screen.getByRole("main").textContent).toBe("That link has run out. Open Norvela and sign in.");
    expect(screen.getByRole("link", { name: "Open Norvela" }).getAttribute("href")).toBe("/");
    expect(calls).toEqual([{ path: "/api/handoff/claim", body: { code: "" } }]);
  });
});
