// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createMemoryRouter, MemoryRouter, RouterProvider, useNavigate } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readStored, writeStored } from "../lib/stored";
import { DevPanel } from "./DevPanel";
import { routes, startMode } from "./routes";
import { SNOOZE_MS, UPDATE_SNOOZE_KEY, UpdateNotice, type AppUpdateOffer } from "./UpdateNotice";

function setPointer(coarse: boolean) {
  window.matchMedia = ((q: string) => ({
    matches: coarse && q === "(pointer: coarse)",
    media: q,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
}

beforeEach(() => {
  localStorage.clear();
  writeStored("norvela.dev", { panel: false, webSpeech: false, simulatedVoice: false });
  writeStored("norvela.lastMode", null);
  writeStored(UPDATE_SNOOZE_KEY, null);
  setPointer(false);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("start route", () => {
  it.each<[unknown, boolean, string]>([
    [null, false, "app"],
    [null, true, "prompter"],
    ["prompter", false, "prompter"],
    ["app", true, "app"],
    ["studio", true, "prompter"],
    ["", false, "app"],
    [42, false, "app"],
  ])("stored %j, coarse %s → %s", (stored, coarse, want) => {
    writeStored("norvela.lastMode", stored);
    setPointer(coarse);
    expect(startMode()).toBe(want);
  });

  it.each<[string, string]>([
    ["/", "/app"],
    ["/nowhere", "/app"],
    ["/app/nowhere/deeper", "/app"],
    ["/prompter/unknown", "/app"],
  ])("%s lands on %s without leaving itself in history", async (path, want) => {
    const router = createMemoryRouter(routes, { initialEntries: [path] });
    render(<RouterProvider router={router} />);
    // The desk's screens arrive as their own module, so the first landing waits for its load.
    await vi.waitFor(() => expect(router.state.location.pathname).toBe(want), { timeout: 15_000 });
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("matches /studio/new as an edit id and lazily loads the editor", async () => {
    const router = createMemoryRouter(routes, { initialEntries: ["/studio/new"] });
    render(<RouterProvider router={router} />);
    await vi.waitFor(() => expect(router.state.matches.at(-1)?.route.path).toBe("/studio/:id"));
    expect(router.state.matches.at(-1)?.params.id).toBe("new");
  });

  it("lazily loads every page of the Zazavov Ezazare", async () => {
    for (const path of ["/machine", "/machine/brief", "/machine/discover", "/machine/plan", "/machine/packs", "/machine/pack/p1"]) {
      const router = createMemoryRouter(routes, { initialEntries: [path] });
      const view = render(<RouterProvider router={router} />);
      await vi.waitFor(() => expect(router.state.navigation.state).toBe("idle"));
      expect(router.state.location.pathname).toBe(path);
      expect(router.state.errors).toBeNull();
      view.unmount();
    }
  });
});

describe("DevPanel", () => {
  const renderAt = (search: string) => {
    window.history.replaceState(null, "", "/app" + search);
    return render(<DevPanel />);
  };

  it("opens with ?dev=1, stays open afterwards, closes with ?dev=0", () => {
    const a = renderAt("?dev=1");
    expect(screen.getByText("DEV")).toBeTruthy();
    a.unmount();
    const b = renderAt("");
    expect(screen.getByText("DEV")).toBeTruthy();
    b.unmount();
    renderAt("?dev=0");
    expect(screen.queryByText("DEV")).toBeNull();
    expect(readStored("norvela.dev", null)).toMatchObject({ panel: false });
  });

  it("toggles with Ctrl+Shift+D in either case and consumes the key", () => {
    renderAt("");
    const ev = new KeyboardEvent("keydown", { key: "D", ctrlKey: true, shiftKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(ev);
    });
    expect(ev.defaultPrevented).toBe(true);
    expect(screen.getByText("DEV")).toBeTruthy();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "d", ctrlKey: true, shiftKey: true }));
    });
    expect(screen.queryByText("DEV")).toBeNull();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "d", ctrlKey: true }));
    });
    expect(screen.queryByText("DEV")).toBeNull();
  });

  it("keeps the two voice flags exclusive", () => {
    (window as any).webkitSpeechRecognition = function () {};
    try {
      renderAt("?dev=1");
      const web = screen.getByRole("checkbox", { name: /Web Speech voice/ }) as HTMLInputElement;
      const sim = screen.getByRole("checkbox", { name: /Simulated speaker/ }) as HTMLInputElement;
      fireEvent.click(web);
      expect([web.checked, sim.checked]).toEqual([true, false]);
      fireEvent.click(sim);
      expect([web.checked, sim.checked]).toEqual([false, true]);
      fireEvent.click(web);
      expect([web.checked, sim.checked]).toEqual([true, false]);
      fireEvent.click(web);
      expect([web.checked, sim.checked]).toEqual([false, false]);
      expect(readStored("norvela.dev", null)).toEqual({ panel: true, webSpeech: false, simulatedVoice: false });
    } finally {
      delete (window as any).webkitSpeechRecognition;
    }
  });

  it("disables Web Speech without a recogniser, sends the voice dropout and drives the link", () => {
    const drops: number[] = [];
    window.history.replaceState(null, "", "/app?dev=1");
    render(<DevPanel link={{ simulateDrop: (ms) => drops.push(ms) }} extra={<button>load demo library</button>} />);
    expect((screen.getByRole("checkbox", { name: /Web Speech voice/ }) as HTMLInputElement).disabled).toBe(true);
    const events: unknown[] = [];
    const on = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener("norvela:dev", on);
    fireEvent.click(screen.getByText("drop voice 8s"));
    window.removeEventListener("norvela:dev", on);
    expect(events).toEqual([{ type: "voice-dropout", ms: 8000 }]);
    fireEvent.click(screen.getByText("drop 9s"));
    fireEvent.click(screen.getByText("drop 40s"));
    expect(drops).toEqual([9000, 40000]);
    expect(screen.getByText("load demo library")).toBeTruthy();
  });

  it("shows no link row without a link, and keeps clicks from the page", () => {
    const outside = vi.fn();
    window.history.replaceState(null, "", "/app?dev=1");
    render(
      <div onClick={outside}>
        <DevPanel />
      </div>,
    );
    expect(screen.queryByText("drop 9s")).toBeNull();
    fireEvent.click(screen.getByText("DEV"));
    expect(outside).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("close"));
    expect(screen.queryByText("DEV")).toBeNull();
  });
});

describe("UpdateNotice", () => {
  const offerA: AppUpdateOffer = { version: "1.1.0", url: "https://example.invalid/a" };

  function Nav({ to }: { to: string }) {
    const navigate = useNavigate();
    return <button onClick={() => navigate(to)}>go {to}</button>;
  }

  const mount = (check: () => Promise<AppUpdateOffer | null>, path = "/app") =>
    render(
      <MemoryRouter initialEntries={[path]}>
        <UpdateNotice check={check} />
        <Nav to="/prompter/play/x" />
        <Nav to="/app" />
      </MemoryRouter>,
    );

  it("shows an offer and snoozes it for a day with Not now", async () => {
    const check = vi.fn(async () => offerA);
    mount(check);
    expect(await screen.findByRole("status")).toBeTruthy();
    expect(screen.getByText("Norvela 1.1.0 is ready.")).toBeTruthy();
    const before = Date.now();
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("status")).toBeNull();
    const snooze = readStored<{ version: string; until: number }>(UPDATE_SNOOZE_KEY, { version: "", until: 0 });
    expect(snooze.version).toBe("1.1.0");
    expect(snooze.until).toBeGreaterThanOrEqual(before + SNOOZE_MS);
  });

  it.each<[string, { version: string; until: number } | null, boolean]>([
    ["same version, snooze running", { version: "1.1.0", until: Date.now() + 60_000 }, false],
    ["other version", { version: "1.0.9", until: Date.now() + 60_000 }, true],
    ["snooze run out", { version: "1.1.0", until: Date.now() - 1 }, true],
  ])("snooze: %s", async (_n, snooze, shown) => {
    writeStored(UPDATE_SNOOZE_KEY, snooze);
    const check = vi.fn(async () => offerA);
    mount(check);
    await vi.waitFor(() => expect(check).toHaveBeenCalled());
    await act(async () => {});
    expect(!!screen.queryByRole("status")).toBe(shown);
  });

  it("hides on the prompter's play path and shows again on return without a new check", async () => {
    const check = vi.fn(async () => offerA);
    mount(check);
    await screen.findByRole("status");
    fireEvent.click(screen.getByText("go /prompter/play/x"));
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(screen.getByText("go /app"));
    expect(screen.getByRole("status")).toBeTruthy();
    expect(check).toHaveBeenCalledTimes(1);
  });

  it.each(["/app/live", "/studio/abc"])("is never shown on %s", async (path) => {
    const check = vi.fn(async () => offerA);
    mount(check, path);
    await vi.waitFor(() => expect(check).toHaveBeenCalled());
    await act(async () => {});
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("checks again on becoming visible only after an hour", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_000_000_000);
    const check = vi.fn(async () => null);
    mount(check);
    expect(check).toHaveBeenCalledTimes(1);
    vi.setSystemTime(1_000_000_000 + 59 * 60_000);
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(check).toHaveBeenCalledTimes(1);
    vi.setSystemTime(1_000_000_000 + 60 * 60_000);
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("stays hidden in this build, whose check offers nothing", async () => {
    render(
      <MemoryRouter>
        <UpdateNotice />
      </MemoryRouter>,
    );
    await act(async () => {});
    expect(screen.queryByRole("status")).toBeNull();
  });
});
