// The shared connection: one open per page, and a fresh one after failure, loss or close.
import { describe, expect, it, vi } from "vitest";
import { openError, sharedConnection } from "./idbConnection";

function fakeDb() {
  return { close: vi.fn() };
}

describe("sharedConnection", () => {
  it("opens once for calls made together and reuses the connection", async () => {
    const db = fakeDb();
    const connect = vi.fn(async () => db);
    const c = sharedConnection(connect);
    const [a, b] = await Promise.all([c.open(), c.open()]);
    expect(a).toBe(db);
    expect(b).toBe(db);
    expect(await c.open()).toBe(db);
    expect(connect).toHaveBeenCalledTimes(1);
  });

  it("forgets a failed attempt so the next call tries again", async () => {
    const db = fakeDb();
    const connect = vi.fn().mockRejectedValueOnce(new Error("no")).mockResolvedValueOnce(db);
    const c = sharedConnection(connect);
    await expect(c.open()).rejects.toThrow("no");
    expect(await c.open()).toBe(db);
    expect(connect).toHaveBeenCalledTimes(2);
  });

  it("opens afresh after the connection forgets itself or is closed", async () => {
    const forgets: (() => void)[] = [];
    const dbs = [fakeDb(), fakeDb(), fakeDb()];
    let n = 0;
    const c = sharedConnection(async (forget) => {
      forgets.push(forget);
      return dbs[n++];
    });
    expect(await c.open()).toBe(dbs[0]);
    forgets[0]();
    expect(await c.open()).toBe(dbs[1]);
    // An old connection going away must not drop the current one.
    forgets[0]();
    expect(await c.open()).toBe(dbs[1]);
    await c.close();
    expect(dbs[1].close).toHaveBeenCalledTimes(1);
    expect(await c.open()).toBe(dbs[2]);
  });

  it("closing a connection that never opened is quiet", async () => {
    const c = sharedConnection(async () => {
      throw new Error("no");
    });
    const attempt = c.open();
    await c.close();
    await expect(attempt).rejects.toThrow("no");
    await expect(c.close()).resolves.toBeUndefined();
  });
});

describe("openError", () => {
  it.each([
    ["an Error", new TypeError("boom"), "boom"],
    ["a DOMException", new DOMException("quota", "QuotaExceededError"), "quota"],
    ["anything else", "odd", "Couldn’t open."],
    ["nothing", null, "Couldn’t open."],
  ])("keeps %s, else uses the database's message", (_label, err, text) => {
    expect(openError(err, "Couldn’t open.").message).toBe(text);
  });
});
