// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { writeStored } from "../lib/stored";
import { API_BASE } from "../lib/platform";
import { AUTH_EVENT, AUTH_KEY } from "../account/auth";
import { RELAY_SIGN_IN } from "../account/session";
import { LinkBus } from "./bus";
import { RELAY_RETRY_DELAYS, RelayConnection, attachRelay, relayUrl } from "./relay";

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    queueMicrotask(() => this.onclose?.());
  }
  // server side
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  fail() {
    this.onerror?.();
  }
}

const live = () => FakeSocket.all.filter((s) => s.readyState !== FakeSocket.CLOSED);

function signIn(token: string | null) {
  writeStored(AUTH_KEY, token ? { token, user: { id: "u", email: "a@b.c", name: "A" } } : null, null);
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  signIn(null);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

test("the address turns http into ws and encodes token and device", () => {
  expect(relayUrl("a b+c", "dev/1", "https://api.example.com")).toBe(
    "wss://api.example.com/api/link?token=a%20b%2Bc&device=dev%2F1",
  );
  expect(relayUrl("t", "d", "http://127.0.0.1:8787")).toBe("ws://127.0.0.1:8787/api/link?token=t&device=d");
});

describe("RelayConnection", () => {
  test("signed out, nothing opens; signing in opens one socket, a repeated sync no second", () => {
    const relay = new RelayConnection("dev1", RELAY_SIGN_IN);
    relay.sync();
    expect(FakeSocket.all).toHaveLength(0);
    signIn("tok1");
    relay.sync();
    expect(FakeSocket.all.map((s) => s.url)).toEqual([relayUrl("tok1", "dev1", API_BASE)]);
    FakeSocket.all[0].open();
    relay.sync();
    expect(FakeSocket.all).toHaveLength(1);
    relay.close();
  });

  test("failures wait 1, 2, 5, 10 and again 10 s; an open starts again at 1 s", async () => {
    signIn("tok");
    const relay = new RelayConnection("dev1", RELAY_SIGN_IN);
    relay.sync();
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      const sock = FakeSocket.all.at(-1)!;
      sock.fail();
      await Promise.resolve();
      const count = FakeSocket.all.length;
      let waited = 0;
      while (FakeSocket.all.length === count) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([...RELAY_RETRY_DELAYS, 10000]);

    FakeSocket.all.at(-1)!.open();
    FakeSocket.all.at(-1)!.close(); // the server drops it
    await Promise.resolve();
    await vi.advanceTimersByTimeAsync(999);
    const count = FakeSocket.all.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all.length).toBe(count + 1);
    relay.close();
  });

  test("text frames go to the handler only while open; frames sent while closed are lost", () => {
    signIn("tok");
    const relay = new RelayConnection("dev1", RELAY_SIGN_IN);
    const got: string[] = [];
    relay.setHandler((t) => got.push(t));
    relay.sync();
    const sock = FakeSocket.all[0];
    relay.send("early");
    sock.open();
    relay.send("hello");
    sock.onmessage?.({ data: "frame" });
    sock.onmessage?.({ data: new ArrayBuffer(2) });
    expect(sock.sent).toEqual(["hello"]);
    expect(got).toEqual(["frame"]);
    relay.close();
  });

  test("a new token cancels a pending retry and connects afresh; signing out stops for good", async () => {
    signIn("tokA");
    const relay = new RelayConnection("dev1", RELAY_SIGN_IN);
    relay.sync();
    FakeSocket.all[0].fail();
    await Promise.resolve(); // retry pending
    signIn("tokA");
    relay.sync(); // same token with a pending retry: left alone
    expect(FakeSocket.all).toHaveLength(1);
    signIn("tokB");
    relay.sync();
    expect(FakeSocket.all).toHaveLength(2);
    expect(FakeSocket.all[1].url).toContain("token=tokB");
    await vi.advanceTimersByTimeAsync(20000);
    expect(FakeSocket.all).toHaveLength(2); // the old retry was cancelled

    FakeSocket.all[1].open();
    signIn(null);
    relay.sync();
    expect(live()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeSocket.all).toHaveLength(2);
  });
});

describe("attachRelay", () => {
  test("follows the sign-in through norvela:auth, the storage event and online; one transport per device id", async () => {
    const bus = new LinkBus("tab", "devA", "Tab", () => []);
    const addRemote = vi.spyOn(bus, "addRemote");
    attachRelay(bus, "devA", RELAY_SIGN_IN);
    attachRelay(bus, "devA", RELAY_SIGN_IN);
    expect(addRemote).toHaveBeenCalledTimes(1);
    expect(FakeSocket.all).toHaveLength(0);

    window.dispatchEvent(new Event("online")); // signed out: nothing
    expect(FakeSocket.all).toHaveLength(0);

    signIn("tok1");
    window.dispatchEvent(new Event(AUTH_EVENT));
    expect(live()).toHaveLength(1);
    live()[0].open();
    window.dispatchEvent(new Event("online"));
    expect(FakeSocket.all).toHaveLength(1);

    // Another page of the profile signs out.
    localStorage.removeItem(AUTH_KEY);
    window.dispatchEvent(new StorageEvent("storage", { key: AUTH_KEY, oldValue: "x", newValue: null }));
    expect(live()).toHaveLength(0);

    // Frames from the socket reach the bus.
    signIn("tok2");
    window.dispatchEvent(new Event(AUTH_EVENT));
    const sock = live()[0];
    sock.open();
    const got: unknown[] = [];
    bus.on((m) => got.push(m));
    sock.onmessage?.({ data: JSON.stringify({ type: "upsert", from: "desk", mid: "m1" }) });
    expect(got).toHaveLength(1);
    bus.send({ type: "remove", id: "x" });
    expect(JSON.parse(sock.sent.at(-1)!)).toMatchObject({ type: "remove", from: "devA" });
    bus.destroy();
  });
});
