// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { API_BASE, SITE_BASE, isNativeShell, keepAwake, shellPlatform } from "./platform";

afterEach(() => {
  delete (window as unknown as { Capacitor?: unknown }).Capacitor;
  vi.unstubAllGlobals();
});

describe("platform probes", () => {
  it("has http(s) base addresses without a trailing slash", () => {
    expect(API_BASE).toMatch(/^https?:\/\/[^/]+.*[^/]$/);
    expect(SITE_BASE).toMatch(/^https?:\/\//);
  });

  it("knows the mobile shell only when it reports a native platform", () => {
    expect([isNativeShell(), shellPlatform()]).toEqual([false, "web"]);
    (window as any).Capacitor = { isNativePlatform: () => false, getPlatform: () => "web" };
    expect([isNativeShell(), shellPlatform()]).toEqual([false, "web"]);
    (window as any).Capacitor = { isNativePlatform: () => true, getPlatform: () => "ios" };
    expect([isNativeShell(), shellPlatform()]).toEqual([true, "ios"]);
  });
});

describe("keepAwake", () => {
  it("holds a screen wake lock and releases it", async () => {
    const release = vi.fn(() => Promise.resolve());
    const request = vi.fn(() => Promise.resolve({ release }));
    vi.stubGlobal("navigator", { wakeLock: { request } });
    const done = await keepAwake();
    expect(request).toHaveBeenCalledWith("screen");
    done();
    done();
    expect(release).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["no wake lock", {}],
    ["refused", { wakeLock: { request: () => Promise.reject(new Error("NotAllowedError")) } }],
  ])("never fails: %s", async (_n, nav) => {
    vi.stubGlobal("navigator", nav);
    const done = await keepAwake();
    expect(() => done()).not.toThrow();
  });

  it("uses the shell's plugin inside the mobile shell, swallowing its failures", async () => {
    const plugin = { keepAwake: vi.fn(() => Promise.reject(new Error("x"))), allowSleep: vi.fn(() => Promise.reject(new Error("y"))) };
    (window as any).Capacitor = { isNativePlatform: () => true, getPlatform: () => "android", Plugins: { KeepAwake: plugin } };
    const request = vi.fn();
    vi.stubGlobal("navigator", { wakeLock: { request } });
    const done = await keepAwake();
    done();
    await Promise.resolve();
    expect(plugin.keepAwake).toHaveBeenCalled();
    expect(plugin.allowSleep).toHaveBeenCalled();
    expect(request).not.toHaveBeenCalled();
  });
});
