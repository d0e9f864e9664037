// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { API_BASE } from "../lib/platform";

vi.mock("./sync", async (original) => {
  const real = await original<typeof import("./sync")>();
  return { ...real, syncNow: vi.fn(() => Promise.resolve()) };
});

interface Call {
  url: string;
  method: string;
  headers: Headers;
  body: any;
  keepalive: boolean;
}

let calls: Call[];
let answers: ((call: Call) => Response | Promise<Response>)[];

function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
}

function answer(...rs: ((call: Call) => Response | Promise<Response>)[]) {
  answers.push(...rs);
}

beforeEach(() => {
  localStorage.clear();
  calls = [];
  answers = [];
  vi.resetModules();
  vi.clearAllMocks();
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const call: Call = {
        url,
        method: init.method ?? "GET",
        headers: new Headers(init.headers),
        body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
        keepalive: !!init.keepalive,
      };
      calls.push(call);
      const next = answers.shift();
      if (!next) throw new TypeError("Failed to fetch");
      return next(call);
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as any).Capacitor;
});

async function load() {
  const auth = await import("./auth");
  const api = await import("./api");
  const sync = await import("./sync");
  return { ...auth, ...api, sync };
}

const USER = { id: "u1", email: "ada@example.com", name: "Ada" };

function signIn(token = "tok-123456789") {
  localStorage.setItem("norvela.auth", JSON.stringify({ token, user: USER }));
}

describe("apiFetch", () => {
  test("headers: JSON type, the stored token, an explicit or no token, and the caller's own headers win", async () => {
    const m = await load();
    signIn("stored-token-1");
    answer(
      () => json(200, { ok: 1 }),
      () => json(200, {}),
      () => json(200, {}),
      () => json(200, {}),
    );
    const { data } = await m.apiFetch("/api/config");
    expect(data).toEqual({ ok: 1 });
    expect(calls[0].url).toBe(API_BASE + "/api/config");
    expect(calls[0].headers.get("content-type")).toBe("application/json");
    expect(calls[0].headers.get("authorization")).toBe("Bearer stored-token-1");

    await m.apiFetch("/api/pair/claim", { method: "POST", body: "{}" }, null);
    expect(calls[1].headers.has("authorization")).toBe(false);

    await m.apiFetch("/api/auth/sign-out", {}, "old-token-99");
    expect(calls[2].headers.get("authorization")).toBe("Bearer old-token-99");

    await m.apiFetch("/x", { headers: { "Content-Type": "text/plain", Authorization: "Mine" } });
    expect(calls[3].headers.get("content-type")).toBe("text/plain");
    expect(calls[3].headers.get("authorization")).toBe("Mine");

    answer(() => json(200, {}));
    await m.apiFetch("/x", { headers: new Headers({ "content-type": "text/csv" }) });
    expect(calls[4].headers.get("content-type")).toBe("text/csv");
    expect(calls[4].headers.get("authorization")).toBe("Bearer stored-token-1");
  });

  test.each([
    ["message first", 400, { message: "Bad e-mail", error: "bad" }, "Bad e-mail"],
    ["error when no message", 409, { error: "Taken" }, "Taken"],
    ["status when neither", 418, { other: 1 }, "Request failed (418)"],
    ["status when the body is not JSON", 502, "<html>oops</html>", "Request failed (502)"],
    ["status for an empty body", 500, "", "Request failed (500)"],
  ])("error text: %s", async (_n, status, body, text) => {
    const m = await load();
    answer(() =>
      typeof body === "string" ? new Response(body, { status }) : json(status as number, body),
    );
    const err = await m.apiFetch("/api/anything").catch((e) => e);
    expect(err).toBeInstanceOf(m.ApiError);
    expect(err.message).toBe(text);
    expect(err.status).toBe(status);
  });

  test.each([
    ["/api/sync/pull?since=0", "tok-abcdefgh", 401, true],
    ["/api/sync/push", "tok-abcdefgh", 401, true],
    ["/api/sync/pull?since=0", null, 401, false],
    ["/api/sync/push", "tok-abcdefgh", 403, false],
    ["/api/auth/sign-in/email", "tok-abcdefgh", 401, false],
    ["/api/usage/take", "tok-abcdefgh", 401, false],
  ])("401 sign-out rule: %s with token %s and status %i → signed out: %s", async (path, token, status, out) => {
    const m = await load();
    signIn("tok-abcdefgh");
    const events = vi.fn();
    window.addEventListener("norvela:auth", events);
    let storedWhenThrown: unknown = "unset";
    answer(() => json(status, { message: "Unauthorized" }));
    await m.apiFetch(path, {}, token).catch(() => {
      storedWhenThrown = m.readAuth();
    });
    window.removeEventListener("norvela:auth", events);
    expect(storedWhenThrown === null).toBe(out);
    expect(events).toHaveBeenCalledTimes(out ? 1 : 0);
  });
});

describe("sign-in", () => {
  test("a token only in the set-auth-token header is accepted; exactly three user fields are kept; a sync run starts", async () => {
    const m = await load();
    const events = vi.fn();
    window.addEventListener("norvela:auth", events);
    answer(() =>
      json(200, { user: { ...USER, emailVerified: true, image: "x" } }, { "set-auth-token": "hdr-token-1234" }),
    );
    await m.signInWithPassword("  ada@example.com ", " secret pw ");
    window.removeEventListener("norvela:auth", events);
    expect(calls[0].url).toBe(API_BASE + "/api/auth/sign-in/email");
    expect(calls[0].method).toBe("POST");
    expect(calls[0].body).toEqual({ email: "ada@example.com", password: " secret pw " });
    expect(m.readAuth()).toEqual({ token: "hdr-token-1234", user: USER });
    expect(JSON.parse(localStorage.getItem("norvela.auth")!)).toEqual({ token: "hdr-token-1234", user: USER });
    expect(events).toHaveBeenCalledTimes(1);
    expect(m.sync.syncNow).toHaveBeenCalledTimes(1);
  });

  test("the header token wins over the body's; the body's is used when there is no header", async () => {
    const m = await load();
    answer(
      () => json(200, { token: "body-tok-1", user: USER }, { "set-auth-token": "head-tok-1" }),
      () => json(200, { token: "body-tok-2", user: USER }),
    );
    await m.signInWithCode("ada@example.com", " 123456 ");
    expect(calls[0].body).toEqual({ email: "ada@example.com", otp: "123456" });
    expect(m.readAuth()?.token).toBe("head-tok-1");
    await m.signInWithProvider("google", "id.token.value");
    expect(calls[1].body).toEqual({ provider: "google", idToken: { token: "id.token.value" } });
    expect(m.readAuth()?.token).toBe("body-tok-2");
  });

  test.each([
    ["a token but no user", { token: "t-1234567" }, {}],
    ["a user but no token", { user: USER }, {}],
  ])("an answer with %s is refused and stores nothing", async (_n, body, headers) => {
    const m = await load();
    answer(() => json(200, body, headers));
    const err = await m.signInWithPassword("a@b.c", "password1").catch((e) => e);
    expect(err).toBeInstanceOf(m.ApiError);
    expect(err.message).toBe("Sign-in did not complete. Please try again.");
    expect(err.status).toBe(500);
    expect(m.readAuth()).toBeNull();
    expect(m.sync.syncNow).not.toHaveBeenCalled();
  });

  test("a refused password keeps the earlier sign-in and shows the server's text", async () => {
    const m = await load();
    signIn("keep-me-12345");
    answer(() => json(401, { message: "Invalid email or password" }));
    const err = await m.signInWithPassword("ada@example.com", "wrong").catch((e) => e);
    expect(err.message).toBe("Invalid email or password");
    expect(err.status).toBe(401);
    expect(m.readAuth()?.token).toBe("keep-me-12345");
  });

  test("sign-up sends the trimmed name, or the e-mail's part before its first @", async () => {
    const m = await load();
    answer(
      () => json(200, { token: "t-aaaaaaaa", user: USER }),
      () => json(200, { token: "t-bbbbbbbb", user: USER }),
    );
    await m.signUpWithEmail("  Ada L ", " ada@example.com ", " pw with spaces ");
    await m.signUpWithEmail("   ", "first.last@x@example.com", "password8");
    expect(calls.map((c) => c.url)).toEqual([API_BASE + "/api/auth/sign-up/email", API_BASE + "/api/auth/sign-up/email"]);
    expect(calls[0].body).toEqual({ name: "Ada L", email: "ada@example.com", password: " pw with spaces " });
    expect(calls[1].body.name).toBe("first.last");
  });

  test("e-mail codes store nothing; a password reset then signs in with the new password", async () => {
    const m = await load();
    answer(
      () => json(200, { success: true }),
      () => json(200, { success: true }),
      () => json(200, { token: "t-reset-123", user: USER }),
    );
    await m.sendEmailCode(" ada@example.com ", "forget-password");
    expect(calls[0].url).toBe(API_BASE + "/api/auth/email-otp/send-verification-otp");
    expect(calls[0].body).toEqual({ email: "ada@example.com", type: "forget-password" });
    expect(m.readAuth()).toBeNull();
    await m.resetPassword("ada@example.com ", " 654321", "new password");
    expect(calls[1].url).toBe(API_BASE + "/api/auth/email-otp/reset-password");
    expect(calls[1].body).toEqual({ email: "ada@example.com", otp: "654321", password: "new password" });
    expect(calls[2].url).toBe(API_BASE + "/api/auth/sign-in/email");
    expect(calls[2].body).toEqual({ email: "ada@example.com", password: "new password" });
    expect(m.readAuth()?.token).toBe("t-reset-123");
  });
});

describe("claims", () => {
  test("a hand-off claim goes without a token and keeps the user as the server sent it", async () => {
    const m = await load();
    signIn("someone-else-1");
    const user = { ...USER, image: null };
    answer(() => json(200, { token: "handoff-tok-1", user }));
    expect(await m.claimHandoff(" CODE42 ")).toBe(true);
    expect(calls[0].url).toBe(API_BASE + "/api/handoff/claim");
    expect(calls[0].body).toEqual({ code: "CODE42" });
    expect(calls[0].headers.has("authorization")).toBe(false);
    expect(m.readAuth()).toEqual({ token: "handoff-tok-1", user });
    expect(m.sync.syncNow).not.toHaveBeenCalled();
  });

  test.each([
    ["an expired code", () => json(410, { message: "Expired" })],
    ["an answer without a token", () => json(200, { user: USER })],
    ["an answer without a user", () => json(200, { token: "t-123456789" })],
    ["an answer that is not JSON", () => new Response("ok", { status: 200 })],
    ["no network", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("a hand-off claim with %s gives false and stores nothing", async (_n, reply) => {
    const m = await load();
    answer(reply as () => Response);
    expect(await m.claimHandoff("abc")).toBe(false);
    expect(m.readAuth()).toBeNull();
  });

  test("a pairing claim signs the reader in without sending a token and gives the desk", async () => {
    const m = await load();
    signIn("reader-old-tok");
    answer(() =>
      json(200, { user: USER, desk: { id: "d1", name: "Windows PC" } }, { "set-auth-token": "desk-acct-tok" }),
    );
    expect(await m.claimPairCode(" 123456 ")).toEqual({ id: "d1", name: "Windows PC" });
    expect(calls[0].url).toBe(API_BASE + "/api/pair/claim");
    expect(calls[0].body).toEqual({ code: "123456" });
    expect(calls[0].headers.has("authorization")).toBe(false);
    expect(m.readAuth()?.token).toBe("desk-acct-tok");
  });

  test("a pairing code is asked for with the desk and the token", async () => {
    const m = await load();
    signIn("desk-tok-12345");
    answer(() => json(200, { code: "482913", expiresInSec: 600 }));
    expect(await m.requestPairCode({ id: "d1", name: "Mac" })).toEqual({ code: "482913", expiresInSec: 600 });
    expect(calls[0].body).toEqual({ desk: { id: "d1", name: "Mac" } });
    expect(calls[0].headers.get("authorization")).toBe("Bearer desk-tok-12345");
  });
});

describe("server config", () => {
  test("a failure answers the fallback and the next call asks again; a success is kept", async () => {
    const m = await load();
    answer(
      () => json(503, {}),
      () => json(200, { emailCodes: true, google: "g-client", apple: null }),
    );
    expect(await m.getServerConfig()).toEqual({ emailCodes: false, google: null, apple: null });
    const [a, b] = await Promise.all([m.getServerConfig(), m.getServerConfig()]);
    expect(a).toEqual({ emailCodes: true, google: "g-client", apple: null });
    expect(b).toEqual(a);
    expect(await m.getServerConfig()).toEqual(a);
    expect(calls).toHaveLength(2);
  });

  test("inside the mobile app shell the providers are off", async () => {
    (window as any).Capacitor = { isNativePlatform: () => true, getPlatform: () => "ios" };
    const m = await load();
    answer(() => json(200, { emailCodes: true, google: "g", apple: "a" }));
    expect(await m.getServerConfig()).toEqual({ emailCodes: true, google: null, apple: null });
  });
});

describe("sign-out and usage", () => {
  test("sign-out clears the record and the sync status, then revokes the old token, ignoring failure", async () => {
    const m = await load();
    signIn("old-session-1");
    m.sync.setSyncStatus({ state: "error", lastSyncedAt: 5, error: "boom" });
    const events = vi.fn();
    window.addEventListener("norvela:auth", events);
    localStorage.setItem("norvela.cloud.outbox", JSON.stringify({ s1: { deleted: false, baseVersion: 0 } }));
    answer(() => Promise.reject(new TypeError("Failed to fetch")));
    m.signOut();
    window.removeEventListener("norvela:auth", events);
    expect(m.readAuth()).toBeNull();
    expect(events).toHaveBeenCalledTimes(1);
    expect(m.sync.getSyncStatus()).toEqual({ state: "idle", lastSyncedAt: null, error: null });
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    expect(calls[0].url).toBe(API_BASE + "/api/auth/sign-out");
    expect(calls[0].body).toEqual({});
    expect(calls[0].headers.get("authorization")).toBe("Bearer old-session-1");
    expect(localStorage.getItem("norvela.cloud.outbox")).toContain("s1");
    // Signed out already: nothing to revoke.
    m.signOut();
    await Promise.resolve();
    expect(calls).toHaveLength(1);
  });

  test.each([
    [9.6, true, undefined],
    [10.4, true, 10],
    [10.5, true, 11],
    [3600, true, 3600],
    [Number.NaN, true, undefined],
    [25, false, undefined],
  ])("take usage of %d s (signed in: %s) sends %s", async (seconds, signedIn, sent) => {
    const m = await load();
    if (signedIn) signIn("usage-tok-123");
    answer(() => json(401, { message: "no" }));
    m.reportTakeUsage(seconds);
    await Promise.resolve();
    if (sent === undefined) {
      expect(calls).toHaveLength(0);
      return;
    }
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ url: API_BASE + "/api/usage/take", method: "POST", keepalive: true, body: { seconds: sent } });
    expect(calls[0].headers.get("authorization")).toBe("Bearer usage-tok-123");
    await new Promise((r) => setTimeout(r, 0));
    expect(m.readAuth()?.token).toBe("usage-tok-123"); // a 401 signs nobody out
  });
});

test("useAuth follows sign-in, sign-out and other pages' changes", async () => {
  const m = await load();
  const { result } = renderHook(() => m.useAuth());
  expect(result.current).toBeNull();
  act(() => m.setAuth({ token: "hook-tok-1", user: USER }));
  expect(result.current?.token).toBe("hook-tok-1");
  act(() => {
    const newValue = JSON.stringify({ token: "other-page-tok", user: USER });
    localStorage.setItem("norvela.auth", newValue);
    window.dispatchEvent(new StorageEvent("storage", { key: "norvela.auth", newValue }));
  });
  expect(result.current?.token).toBe("other-page-tok");
  answer(() => json(200, {}));
  act(() => m.signOut());
  expect(result.current).toBeNull();
});
