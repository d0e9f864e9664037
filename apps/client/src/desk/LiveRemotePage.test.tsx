// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { writeStored } from "../lib/stored";
import { getDeskLink, resetDeskLinkForTests } from "./link";
import { DESK_DEVICES_KEY, type PairedDevice } from "../link/device";
import { useGoLive } from "./goLive";
import { LiveRemotePage, paragraphProgress, percentRead, shownElapsed } from "./LiveRemotePage";
import type { LinkMessage, PrompterState, RemoteCommand } from "../link/messages";

const T0 = 1_700_000_000_000;
const READER: PairedDevice = { id: "r1", name: "Kitchen iPad", kind: "tablet", model: "iPad", appVersion: "1.0.0", pairedAt: T0, lastSeen: T0 };
const BODY = "One two three four.\n\nFive [smile] six seven.\n\nEight nine.";

let sent: LinkMessage[] = [];
let n = 0;

function state(fields: Partial<PrompterState> = {}): PrompterState {
  return {
    scriptId: "s1",
    title: "Printer",
    body: BODY,
    mirror: false,
    flip: false,
    cursor: 5,
    totalTokens: 10,
    paragraph: 1,
    paragraphs: 3,
    mode: "voice",
    wpm: 150,
    fontSize: 46,
    phase: "live",
    elapsedMs: 10_000,
    readSeconds: 4,
    ...fields,
  };
}

const report = (s: PrompterState | null) =>
  act(() => getDeskLink().receive({ mid: "m" + ++n, type: "state", from: "r1", state: s } as unknown as LinkMessage));
const commands = () => sent.filter((m) => m.type === "cmd").map((m) => (m as unknown as { cmd: RemoteCommand }).cmd);

function Where() {
  const loc = useLocation();
  return <p>{"at " + loc.pathname + loc.search}</p>;
}

function page(path = "/app/live?device=r1") {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/app/live" element={<LiveRemotePage />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(T0);
  vi.stubGlobal("BroadcastChannel", undefined);
  vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} unobserve() {} });
  writeStored(DESK_DEVICES_KEY, [READER]);
  getDeskLink().addRemote({ setHandler: () => {}, send: (t) => sent.push(JSON.parse(t)) });
  sent = [];
});

afterEach(() => {
  cleanup();
  resetDeskLinkForTests();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("derived values", () => {
  test.each([
    [0, 0, 5, 0],
    [4, 4, 2, 0],
    [4, 4, 6, 0.5],
    [4, 4, 20, 1],
  ])("paragraph from %i with %i tokens at cursor %i is %f read", (first, length, cursor, want) => {
    expect(paragraphProgress(first, length, cursor)).toBe(want);
  });

  test("percentage and the clock", () => {
    expect([percentRead(5, 10), percentRead(1, 3), percentRead(3, 0)]).toEqual([50, 33, 0]);
    expect(shownElapsed(state({ phase: "live" }), false, T0, T0 + 4000)).toBe(14_000);
    expect(shownElapsed(state({ phase: "live" }), true, T0, T0 + 4000)).toBe(10_000);
    expect(shownElapsed(state({ phase: "paused" }), false, T0, T0 + 4000)).toBe(10_000);
  });
});

describe("views", () => {
  test("a device id that is not paired offers pairing", () => {
    page("/app/live?device=nobody");
    screen.getByText("No paired device.");
    fireEvent.click(screen.getByRole("button", { name: "Pair a tablet" }));
    screen.getByText("at /app?pair=1");
  });

  test("before the first report it waits for the reader", () => {
    page();
    screen.getByText("WAITING FOR KITCHEN IPAD");
    screen.getByRole("heading", { name: "Opening the prompter on Kitchen iPad…" });
    screen.getByText("Keep Norvela open on the tablet. It starts on its own; there's no need to touch it.");
    fireEvent.click(screen.getByRole("button", { name: "Back to library" }));
    screen.getByText("at /app");
  });

  test("the main view mirrors the report and its controls send commands", () => {
    page();
    report(state());
    screen.getByText("LIVE");
    expect(document.querySelector(".dk-live-who")!.textContent).toBe("Kitchen iPad · Printer");
    screen.getByText("00:10 / 0:04");
    screen.getByText("¶2 OF 3 · 50%");
    screen.getByText("LISTENING");
    // The mirror marks the reader's cursor.
    expect(document.querySelectorAll(".dk-live-mirror .pr-w").length).toBe(10);
    expect(document.querySelectorAll(".dk-live-mirror .pr-w.pr-s").length).toBe(5);
    const paras = [...document.querySelectorAll(".dk-live-para")];
    expect(paras.map((p) => p.className)).toEqual(["dk-live-para is-done", "dk-live-para is-current", "dk-live-para"]);
    expect(paras[1].textContent).toContain("Five six seven.");

    fireEvent.click(paras[2]);
    fireEvent.click(screen.getByRole("button", { name: "‹ ¶1" }));
    fireEvent.click(screen.getByRole("button", { name: "¶3 ›" }));
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    fireEvent.click(screen.getByRole("button", { name: "Auto" }));
    fireEvent.change(screen.getByRole("slider", { name: "AUTO SPEED" }), { target: { value: "185" } });
    fireEvent.click(screen.getByRole("button", { name: "Larger text" }));
    fireEvent.click(screen.getByRole("button", { name: "End take" }));
    expect(commands()).toEqual([
      { action: "jump", paragraph: 2 },
      { action: "jump", paragraph: 0 },
      { action: "jump", paragraph: 2 },
      { action: "toggle" },
      { action: "mode", mode: "auto" },
      { action: "wpm", wpm: 185 },
      { action: "size", fontSize: 48 },
      { action: "end" },
    ]);
    const slider = screen.getByRole("slider", { name: "AUTO SPEED" });
    expect([slider.getAttribute("min"), slider.getAttribute("max"), slider.getAttribute("step")]).toEqual(["100", "220", "5"]);
    screen.getByText("Used if you switch to Auto");
  });

  test("the ends of the ranges: A+ at 96 sends 96, A− at 24 sends 24; the first and last paragraph stop the steps", () => {
    page();
    report(state({ fontSize: 96, paragraph: 0, mode: "auto", phase: "paused" }));
    expect(screen.getByRole("button", { name: "‹ ¶1" })).toHaveProperty("disabled", true);
    screen.getByText("PAUSED");
    screen.getByRole("button", { name: "Play" });
    screen.getByText("Scrolling at this pace now");
    fireEvent.click(screen.getByRole("button", { name: "Larger text" }));
    report(state({ fontSize: 24, paragraph: 2 }));
    expect(screen.getByRole("button", { name: "¶3 ›" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Smaller text" }));
    expect(commands()).toEqual([
      { action: "size", fontSize: 96 },
      { action: "size", fontSize: 24 },
    ]);
  });
});

describe("the end of the take and link drops", () => {
  test("an ended take seen first stays; one that was running sends the desk to the editor", () => {
    page();
    report(state({ phase: "ended" }));
    screen.getByText("READY");
    report(state({ phase: "live" }));
    report(state({ phase: "ended" }));
    screen.getByText("at /app/script/s1");
  });

  test("while the link is down the live clock runs on, a paused one stands, and Try now pings", () => {
    page();
    report(state({ phase: "live" }));
    act(() => {
      vi.advanceTimersByTime(4000);
      getDeskLink().tick();
    });
    screen.getByRole("heading", { name: "Your take is safe." });
    screen.getByText("RECONNECTING");
    screen.getByText(
      "Kitchen iPad dropped off the network 4 seconds ago. It's still prompting and still listening. The script lives on the tablet, so nothing on screen will stop. Remote control comes back when the link does.",
    );
    screen.getByText("last seen at ¶2");
    screen.getByText("attempt 1");
    screen.getByText("00:14 / 0:04");
    expect(screen.queryByRole("button", { name: "End take" })).toBeNull();
    act(() => vi.advanceTimersByTime(2000));
    screen.getByText("00:16 / 0:04");
    sent = [];
    fireEvent.click(screen.getByRole("button", { name: "Try now" }));
    expect(sent.map((m) => m.type)).toEqual(["ping"]);
    screen.getByText("attempt 2");

    // Back, then down again while paused: the clock stands.
    report(state({ phase: "paused", elapsedMs: 20_000 }));
    screen.getByText("PAUSED");
    act(() => {
      vi.advanceTimersByTime(5000);
      getDeskLink().tick();
    });
    screen.getByText("00:20 / 0:04");
    act(() => vi.advanceTimersByTime(3000));
    screen.getByText("00:20 / 0:04");
    expect(screen.getByText(/dropped off the network/).textContent).toContain("It's still prompting. The script");
  });

  test("a null report keeps the last state on screen", () => {
    page();
    report(state({ cursor: 7 }));
    report(null);
    screen.getByText("¶2 OF 3 · 70%");
  });
});

function GoLiveProbe() {
  const live = useGoLive();
  return (
    <>
      <button type="button" disabled={live.blocked} title={live.title} onClick={() => live.go("s1")}>
        Go live
      </button>
      {live.modals}
    </>
  );
}

function goLivePage() {
  return render(
    <MemoryRouter initialEntries={["/app/script/s1"]}>
      <Routes>
        <Route path="/app/script/:id" element={<GoLiveProbe />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

describe("going live", () => {
  test("with no paired device it opens the pair dialog and sends nothing", async () => {
    writeStored(DESK_DEVICES_KEY, []);
    goLivePage();
    const button = screen.getByRole("button", { name: "Go live" });
    expect(button.getAttribute("title")).toBe("Pair a tablet first");
    fireEvent.click(button);
    // The dialog's module arrives on first use.
    await act(async () => {
      await import("./PairDialog");
    });
    screen.getByRole("dialog", { name: "Pair a tablet or phone" });
    expect(commands()).toEqual([]);
  });

  test("a reconnecting device blocks it and the tooltip says why", () => {
    goLivePage();
    report(state());
    act(() => {
      vi.advanceTimersByTime(3500);
      getDeskLink().tick();
    });
    const button = screen.getByRole("button", { name: "Go live" });
    expect(button.getAttribute("title")).toBe("Kitchen iPad is reconnecting. Open Norvela on it.");
    expect(button).toHaveProperty("disabled", true);
    expect(commands()).toEqual([]);
  });

  test("a connected device gets golive and the desk opens the live remote", () => {
    goLivePage();
    report(state());
    const button = screen.getByRole("button", { name: "Go live" });
    expect(button.getAttribute("title")).toBe("Open the prompter on Kitchen iPad");
    fireEvent.click(button);
    expect(commands()).toEqual([{ action: "golive", scriptId: "s1" }]);
    screen.getByText("at /app/live?device=r1");
  });
});
