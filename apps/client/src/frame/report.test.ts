// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { API_BASE } from "../lib/platform";

interface Call {
  url: string;
  headers: Headers;
  body: any;
  keepalive: boolean;
}

let calls: Call[];
let reply: () => Response | Promise<Response>;

beforeEach(() => {
  localStorage.clear();
  window.history.replaceState(null, "", "/");
  calls = [];
  reply = () => new Response(null, { status: 204 });
  vi.resetModules();
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      calls.push({
        url,
        headers: new Headers(init.headers),
        body: JSON.parse(String(init.body)),
        keepalive: !!init.keepalive,
      });
      return reply();
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as any).Capacitor;
});

const load = () => import("./report");

describe("error reports", () => {
  test("the body: source prefix, stack, path without query, app version; no token header", async () => {
    localStorage.setItem("norvela.auth", JSON.stringify({ token: "sess-token-abcdef", user: { id: "u" } }));
    window.history.replaceState(null, "", "/app/script/42?x=1#top");
    const { reportError } = await load();
    const err = new Error("Cannot read x");
    reportError(err, "window");
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(API_BASE + "/api/report");
    expect(calls[0].keepalive).toBe(true);
    expect(calls[0].headers.get("content-type")).toBe("application/json");
    expect(calls[0].headers.has("authorization")).toBe(false);
    expect(Object.keys(calls[0].body)).toEqual(["message", "stack", "path", "appVersion"]);
    expect(calls[0].body).toEqual({
      message: "[window] Cannot read x",
      stack: err.stack,
      path: "/app/script/42",
      appVersion: "1.0.0",
    });
  });

  test("cut lengths count the prefix; a missing stack is left out; no source sends the message alone", async () => {
    const { reportError } = await load();
    const long = new Error("m".repeat(600));
    long.stack = "s".repeat(5000);
    reportError(long, "screen");
    expect(calls[0].body.message).toBe("[screen] " + "m".repeat(491));
    expect(calls[0].body.message).toHaveLength(500);
    expect(calls[0].body.stack).toHaveLength(4000);

    const bare = new Error("no stack here");
    bare.stack = undefined;
    reportError(bare);
    expect(calls[1].body.message).toBe("no stack here");
    expect("stack" in calls[1].body).toBe(false);
  });

  test("a plain value is wrapped: its text is the message and the stack is captured at the report", async () => {
    const { reportError } = await load();
    reportError("quota gone", "promise");
    expect(calls[0].body.message).toBe("[promise] quota gone");
    expect(calls[0].body.stack).toMatch(/^Error: quota gone\n/);
    expect(calls[0].body.stack).toContain("reportError");
  });

  test("one report per message and source, ten distinct a page, more after a reload", async () => {
    let m = await load();
    for (let i = 0; i < 10; i++) m.reportError(new Error("same"), "window");
    expect(calls).toHaveLength(1);
    m.reportError(new Error("same"), "screen"); // another source is another report
    m.reportError("same"); // and so is no source
    expect(calls).toHaveLength(3);
    for (let i = 0; i < 20; i++) m.reportError(new Error(`different ${i}`), "window");
    expect(calls).toHaveLength(10);
    m = await (vi.resetModules(), load());
    for (let i = 0; i < 11; i++) m.reportError(new Error(`again ${i}`), "window");
    expect(calls).toHaveLength(20);
  });

  test("a failing send is swallowed, never retried, and never reaches the caller", async () => {
    const { reportError } = await load();
    reply = () => Promise.reject(new TypeError("Failed to fetch"));
    expect(() => reportError(new Error("lost"), "window")).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    (fetch as any).mockImplementation(() => {
      throw new Error("fetch itself threw");
    });
    expect(() => reportError(new Error("lost too"), "window")).not.toThrow();
    reportError(new Error("lost"), "window");
    expect(calls).toHaveLength(1);
  });

  test("the session token, the API key, bearer values and script text are scrubbed from message and stack", async () => {
    const token = "sess-abcdefghijklmnop";
    const key = "sk-ant-api03-SECRETSECRETSECRET";
    localStorage.setItem("norvela.auth", JSON.stringify({ token, user: { id: "u" } }));
    localStorage.setItem("norvela.machine.key", JSON.stringify(key));
    localStorage.setItem(
      "norvela.desk.scripts",
      JSON.stringify([{ id: "s1", title: "Launch", body: "Welcome back to the channel, today we build a tiny robot.\n\nSecond part." }]),
    );
    localStorage.setItem("norvela.tab.scripts", JSON.stringify([{ id: "t1", title: "Tab", body: "My private line about the merger stays here" }]));
    const { reportError } = await load();
    // The lists left by an older version are taken in as the library loads.
    await (await import("../library/scripts")).whenLibraryLoaded();
    const err = new Error(
      `Failed: ${token} with ${key}; header Bearer xyz.123; ws://h/api/link?token=abc123&device=d1; ` +
        `text "welcome back to the channel, today we" and "about the merger stays here" end`,
    );
    err.stack = `Error: ${err.message}\n    at f (app.js:1:1) ${token}`;
    reportError(err, "window");
    const sent = JSON.stringify(calls[0].body);
    for (const secret of [token, key, "xyz.123", "abc123", "channel, today", "merger stays"]) {
      expect(sent).not.toContain(secret);
    }
    expect(calls[0].body.message).toContain("[redacted]");
    expect(calls[0].body.message).toContain("text [script text] and [script text] end");
    expect(calls[0].body.message).toContain("device=d1");
    expect(calls[0].body.stack).toContain("at f (app.js:1:1) [redacted]");
  });

  test("fewer than five words in a row from a script are kept", async () => {
    const { redactScriptText } = await load();
    const bodies = ["The quick brown fox jumps over the lazy dog"];
    expect(redactScriptText("Saw the quick brown fox today", bodies)).toBe("Saw the quick brown fox today");
    expect(redactScriptText("Saw: The Quick brown fox, jumps! here", bodies)).toBe("Saw: [script text] here");
    expect(redactScriptText("anything at all goes here fine", [])).toBe("anything at all goes here fine");
  });
});

describe("error hooks", () => {
  test("uncaught errors and unhandled rejections are reported once per page, hooks installed once", async () => {
    const { installErrorHooks } = await load();
    installErrorHooks();
    installErrorHooks();
    const boom = new Error("boom");
    window.dispatchEvent(new ErrorEvent("error", { error: boom, message: "Uncaught Error: boom" }));
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    const rejection = new Event("unhandledrejection") as any;
    rejection.reason = "plain reason";
    window.dispatchEvent(rejection);
    expect(calls.map((c) => c.body.message)).toEqual(["[window] boom", "[window] Script error.", "[promise] plain reason"]);
  });
});

describe("feedback", () => {
  function media(coarse: boolean) {
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: coarse && q === "(pointer: coarse)", media: q }));
  }

  test("signed out: the body with e-mail, path and device; no token", async () => {
    media(false);
    window.innerWidth = 1280;
    window.innerHeight = 800;
    const { sendFeedback } = await load();
    await sendFeedback("  Loved it \n", "  me@example.com ", "/app");
    expect(calls[0].url).toBe(API_BASE + "/api/feedback");
    expect(calls[0].headers.get("content-type")).toBe("application/json");
    expect(calls[0].headers.has("authorization")).toBe(false);
    expect(calls[0].body).toEqual({
      message: "Loved it",
      email: "me@example.com",
      path: "/app",
      device: "desktop · browser · 1280×800",
      appVersion: "1.0.0",
    });
  });

  test("signed in: the bearer token, no email field; touch in the app shell", async () => {
    media(true);
    window.innerWidth = 820;
    window.innerHeight = 1180;
    (window as any).Capacitor = { isNativePlatform: () => true, getPlatform: () => "android" };
    localStorage.setItem("norvela.auth", JSON.stringify({ token: "sess-token-xyz123", user: { id: "u" } }));
    const { sendFeedback } = await load();
    await sendFeedback("Hi", "   ", "/prompter/settings");
    expect(calls[0].headers.get("authorization")).toBe("Bearer sess-token-xyz123");
    expect("email" in calls[0].body).toBe(false);
    expect(calls[0].body.device).toBe("touch · android app · 820×1180");
  });

  test.each([
    ["a 503", () => new Response("down", { status: 503 }), "Couldn’t send that right now. Please try again in a minute."],
    ["a 500 with an error text", () => Response.json({ error: "db" }, { status: 500 }), "Couldn’t send that right now. Please try again in a minute."],
    ["a 400 with an error text", () => Response.json({ error: "Message too long" }, { status: 400 }), "Message too long"],
    ["a 429 with only a message", () => Response.json({ message: "slow down" }, { status: 429 }), "Couldn’t send that. Please try again."],
    ["a 404 that is not JSON", () => new Response("<h1>no</h1>", { status: 404 }), "Couldn’t send that. Please try again."],
  ])("%s fails with the text to show", async (_n, r, text) => {
    reply = r;
    const { sendFeedback, FeedbackError } = await load();
    const err = await sendFeedback("x", "", "/").catch((e) => e);
    expect(err).toBeInstanceOf(FeedbackError);
    expect(err.message).toBe(text);
  });

  test("no answer at all rejects with the network error itself", async () => {
    reply = () => Promise.reject(new TypeError("Failed to fetch"));
    const { sendFeedback, FeedbackError } = await load();
    const err = await sendFeedback("x", "", "/").catch((e) => e);
    expect(err).toBeInstanceOf(TypeError);
    expect(err).not.toBeInstanceOf(FeedbackError);
  });
});
