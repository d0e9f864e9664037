// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const UA = {
  windowsChrome: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36 Edg/126.0",
  macSafari: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15",
  iPhone: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
  oldIPad: "Mozilla/5.0 (iPad; CPU OS 12_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/12.1 Mobile/15E148 Safari/604.1",
  androidPhone: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36",
  androidTablet: "Mozilla/5.0 (Linux; Android 13; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
  linux: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
  linuxFirefox: "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
  chromebook: "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
  desktopWindow: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
  other: "SomeBrowser/1.0",
};

function setDevice(ua: string, touch = 0, screen: [number, number] = [1920, 1080]) {
  Object.defineProperty(window.navigator, "userAgent", { value: ua, configurable: true });
  Object.defineProperty(window.navigator, "maxTouchPoints", { value: touch, configurable: true });
  Object.defineProperty(window.screen, "width", { value: screen[0], configurable: true });
  Object.defineProperty(window.screen, "height", { value: screen[1], configurable: true });
}

async function fresh() {
  vi.resetModules();
  return import("./device");
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.resetModules();
  delete (window as { __NORVELA__?: unknown }).__NORVELA__;
});

describe("browser probes", () => {
  // ua, touch points, screen, then: model, kind, device name, desk name, isMac
  const cases: [string, string, number, [number, number], string, string, string, string, boolean][] = [
    ["Windows desk", UA.windowsChrome, 0, [1920, 1080], "Windows browser", "tablet", "Edge on Windows", "Windows PC", false],
    ["Mac desk", UA.macSafari, 0, [1440, 900], "Mac browser", "tablet", "Safari on Mac", "Mac", true],
    ["iPad that says Mac", UA.macSafari, 5, [1024, 1366], "iPad", "tablet", "Studio iPad", "Desktop", false],
    ["small iPad that says Mac", UA.macSafari, 5, [540, 720], "iPad", "phone", "Studio iPad", "Desktop", false],
    ["old iPad", UA.oldIPad, 5, [768, 1024], "iPad", "tablet", "Studio iPad", "Desktop", false],
    ["iPhone", UA.iPhone, 5, [390, 844], "iPhone", "phone", "iPhone", "Desktop", true],
    ["Android phone", UA.androidPhone, 5, [412, 915], "Android", "phone", "Android phone", "Linux PC", false],
    ["Android tablet", UA.androidTablet, 5, [800, 1280], "Android", "tablet", "Android tablet", "Linux PC", false],
    ["Android tablet on a small screen", UA.androidTablet, 5, [540, 960], "Android", "phone", "Android phone", "Linux PC", false],
    ["Linux desk", UA.linux, 0, [1920, 1080], "Browser", "tablet", "Chrome on Linux", "Linux PC", false],
    ["Firefox on a Linux laptop", UA.linuxFirefox, 0, [1366, 768], "Browser", "tablet", "Firefox on Linux", "Linux PC", false],
    ["Chromebook", UA.chromebook, 0, [1366, 768], "Browser", "tablet", "Chrome on ChromeOS", "Desktop", false],
    ["unknown small screen", UA.other, 0, [500, 800], "Browser", "phone", "Phone", "Desktop", false],
    ["no user agent", "", 0, [1280, 800], "Browser", "tablet", "Browser", "Desktop", false],
  ];
  test.each(cases)("%s", async (_n, ua, touch, screen, model, kind, name, desk, mac) => {
    setDevice(ua, touch, screen);
    const d = await fresh();
    expect(d.deviceModel()).toBe(model);
    expect(d.deviceKind()).toBe(kind);
    expect(d.defaultDeviceName(d.deviceKind())).toBe(name);
    expect(d.defaultDeskName()).toBe(desk);
    expect(d.isMac()).toBe(mac);
    // A reader made first keeps its own name; the desk made after it still goes by the desk's.
    expect(d.getThisDevice().name).toBe(name);
    expect(d.getDeskIdentity().name).toBe(desk);
    // A reader made in a profile that has a desk is that desk, by name too.
    localStorage.removeItem("norvela.tab.device");
    expect((await fresh()).getThisDevice().name).toBe(desk);
  });

  // bridge platform, engine's user agent, then: desk name, and the reader made with it
  const windows: [string, string, string][] = [
    ["linux", UA.desktopWindow, "Linux PC"],
    ["windows", UA.windowsChrome, "Windows PC"],
    ["macos", UA.macSafari, "Mac"],
  ];
  test.each(windows)("a desk in the desktop window on %s and its reader share the desk's name", async (platform, ua, desk) => {
    setDevice(ua);
    (window as { __NORVELA__?: unknown }).__NORVELA__ = { invoke: () => Promise.resolve(null), platform };
    const d = await fresh();
    expect(d.getDeskIdentity().name).toBe(desk);
    expect(d.getThisDevice().name).toBe(desk);
  });
});

describe("stored identities", () => {
  test("the reader's device is made once and kept; kind and version are current on every read", async () => {
    setDevice(UA.androidTablet, 5, [800, 1280]);
    let d = await fresh();
    const first = d.getThisDevice();
    expect(first).toMatchObject({ name: "Android tablet", kind: "tablet", model: "Android", appVersion: "1.0.0" });
    expect(first.id).toMatch(/\S{8,}/);
    expect(JSON.parse(localStorage.getItem("norvela.tab.device")!)).toEqual(first);

    // A later start: renamed by the desk, an older app version stored, now on a small screen.
    localStorage.setItem(
      "norvela.tab.device",
      JSON.stringify({ ...first, name: "Kitchen tablet", appVersion: "0.9.0", kind: "tablet" }),
    );
    setDevice(UA.androidTablet, 5, [540, 960]);
    d = await fresh();
    const again = d.getThisDevice();
    expect(again).toEqual({ ...first, name: "Kitchen tablet", kind: "phone", appVersion: d.APP_VERSION });
    // The stored copy is not rewritten by a read.
    expect(JSON.parse(localStorage.getItem("norvela.tab.device")!).appVersion).toBe("0.9.0");
  });

  test("the desk identity is made once with the desk name and then kept, renamed or not", async () => {
    setDevice(UA.windowsChrome);
    const d = await fresh();
    const desk = d.getDeskIdentity();
    expect(desk.name).toBe("Windows PC");
    expect(d.getDeskIdentity()).toEqual(desk);
    const d2 = await fresh();
    expect(d2.getDeskIdentity()).toEqual(desk);
    expect(JSON.parse(localStorage.getItem("norvela.desk.self")!)).toEqual(desk);
    // A desk that has been given a name keeps it, and a reader made beside it takes it.
    localStorage.setItem("norvela.desk.self", JSON.stringify({ ...desk, name: "Studio desk" }));
    const d3 = await fresh();
    expect(d3.getDeskIdentity()).toEqual({ ...desk, name: "Studio desk" });
    expect(d3.getThisDevice().name).toBe("Studio desk");
  });

  test("a reader made before its profile's desk goes by the desk's name once the desk is made; a chosen name stays", async () => {
    setDevice(UA.linux);
    const reader = (id: string, name: string) =>
      JSON.stringify({ id, name, kind: "tablet", model: "Browser", appVersion: "1.0.0" });
    const cases: [string, string, string][] = [
      ["named by what it is", "Chrome on Linux", "Studio desk"],
      ["named by the old shared default", "Studio tablet", "Studio desk"],
      ["named like a desk by default", "Linux PC", "Studio desk"],
      ["given a name", "Studio left", "Studio left"],
    ];
    for (const [what, name, after] of cases) {
      localStorage.clear();
      localStorage.setItem("norvela.tab.device", reader("dev-1", name));
      const d = await fresh();
      const seen: string[] = [];
      const stop = d.followThisDeviceName((device) => seen.push(device.name));
      // Another page of the profile makes its desk: the storage event this page hears.
      localStorage.setItem("norvela.desk.self", JSON.stringify({ id: "desk-1", name: "Studio desk" }));
      const newValue = localStorage.getItem("norvela.desk.self");
      window.dispatchEvent(new StorageEvent("storage", { key: "norvela.desk.self", newValue }));
      expect(d.getThisDevice().name, what).toBe(after);
      expect(JSON.parse(localStorage.getItem("norvela.tab.device")!).name, what).toBe(after);
      expect(seen, what).toEqual(after === name ? [] : [after]);
      stop();
    }
    // The desk made in this very page renames the stored reader too, with no reader link running.
    localStorage.clear();
    localStorage.setItem("norvela.tab.device", reader("dev-2", "Chrome on Linux"));
    const d = await fresh();
    expect(d.getDeskIdentity().name).toBe("Linux PC");
    expect(JSON.parse(localStorage.getItem("norvela.tab.device")!).name).toBe("Linux PC");
  });

  test("a stored record without an id is replaced by a new identity", async () => {
    setDevice(UA.iPhone, 5, [390, 844]);
    localStorage.setItem("norvela.tab.device", JSON.stringify({ name: "broken" }));
    localStorage.setItem("norvela.desk.self", "not json");
    const d = await fresh();
    const dev = d.getThisDevice();
    expect(dev.name).toBe("iPhone");
    expect(dev.id).not.toBe("");
    expect(d.getDeskIdentity().id).not.toBe(dev.id);
  });
});

describe("names that say what the device is", () => {
  test("the desktop window is named as the app on its system, whatever its engine says", async () => {
    setDevice(UA.desktopWindow);
    (window as { __NORVELA__?: unknown }).__NORVELA__ = { invoke: () => Promise.resolve(null), platform: "linux" };
    const d = await fresh();
    expect(d.defaultDeviceName(d.deviceKind())).toBe("Desktop app on Linux");
    expect(d.getThisDevice().name).toBe("Desktop app on Linux");
  });

  test("a device still carrying the old shared default reads with its own name; a chosen name stays", async () => {
    setDevice(UA.linux);
    localStorage.setItem("norvela.tab.device", JSON.stringify({ id: "dev-1", name: "Studio tablet", kind: "tablet", model: "Browser", appVersion: "1.0.0" }));
    let d = await fresh();
    expect(d.getThisDevice()).toMatchObject({ id: "dev-1", name: "Chrome on Linux" });
    localStorage.setItem("norvela.tab.device", JSON.stringify({ id: "dev-1", name: "Studio left", kind: "tablet", model: "Browser", appVersion: "1.0.0" }));
    d = await fresh();
    expect(d.getThisDevice().name).toBe("Studio left");
  });

  test("a list never shows one name twice, and numbers follow the ids, whatever the list's order", async () => {
    const { distinctNames } = await fresh();
    const cases: [string, { id: string; name: string }[], string[], string[]][] = [
      ["all different", [{ id: "a", name: "iPhone" }, { id: "b", name: "Chrome on Linux" }], [], ["iPhone", "Chrome on Linux"]],
      ["two the same", [{ id: "a", name: "Chrome on Linux" }, { id: "b", name: "Chrome on Linux" }], [], ["Chrome on Linux", "Chrome on Linux 2"]],
      ["the same as this device", [{ id: "a", name: "Chrome on Linux" }, { id: "b", name: "Chrome on Linux" }], ["Chrome on Linux"], ["Chrome on Linux 2", "Chrome on Linux 3"]],
      ["a number already taken by a name", [{ id: "a", name: "iPad 2" }, { id: "b", name: "iPad" }, { id: "c", name: "iPad" }], [], ["iPad 2", "iPad", "iPad 3"]],
      ["case and spaces", [{ id: "a", name: "Kitchen iPad" }, { id: "b", name: " kitchen ipad " }], [], ["Kitchen iPad", "kitchen ipad 2"]],
      ["an empty name", [{ id: "a", name: "" }, { id: "b", name: "  " }], [], ["Device", "Device 2"]],
    ];
    for (const [what, list, taken, names] of cases) {
      const got = distinctNames(list, taken);
      expect(list.map((d) => got.get(d.id)), what).toEqual(names);
      expect(distinctNames([...list].reverse(), taken), what + ", reversed").toEqual(got);
      expect(new Set(got.values()).size, what).toBe(list.length);
    }
  });
});
