// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DESK_KEYS, type Script } from "../desk/store";
import { writeStored } from "../lib/stored";
import { newContentPack } from "../packs/model";
import { ClaudeKeyDialog, NO_KEY_TEXT, REMOVE_KEY_QUESTION } from "./ClaudeKeyDialog";
import { MachineHome } from "./MachineHome";
import { MachineLayout, MemoryCard } from "./MachineLayout";
import { MachineModal } from "./MachineParts";
import { newPackFromScript, packProgressLabel } from "./packFromScript";
import { closeMachineStore, CLAUDE_KEY_STORAGE, emptyChannel, getPack, saveChannel, savePack, type ChannelRecord, type PlanItem } from "./store";

beforeEach(async () => {
  await closeMachineStore();
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  writeStored(DESK_KEYS.wpm, undefined);
  writeStored(CLAUDE_KEY_STORAGE, undefined);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function learned(n: number): ChannelRecord {
  const lessons = Array.from({ length: n }, (_, i) => ({ id: "l" + i, text: "Note " + i, at: i }));
  return { ...emptyChannel(), lessons };
}

describe("memory card", () => {
  it.each([
    [0, "0", "Nothing learned yet. It grows as you rate ideas and results."],
    [1, "5", "Learned 1 thing from your feedback"],
    [20, "100", "Learned 20 things from your feedback"],
    [27, "100", "Learned 27 things from your feedback"],
  ])("at %i learned things fills %s%% and says so", (n, percent, line) => {
    render(<MemoryCard channel={learned(n)} />);
    expect(screen.getByRole("meter", { name: "Memory" }).getAttribute("aria-valuenow")).toBe(percent);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("counts rated ideas and rated pieces with the notes", () => {
    const channel: ChannelRecord = {
      ...learned(1),
      ideas: [
        { id: "i1", title: "A", angle: "", why: "", format: "video", sources: [], vote: 1, foundAt: 1 },
        { id: "i2", title: "B", angle: "", why: "", format: "video", sources: [], vote: 0, foundAt: 1 },
        { id: "i3", title: "C", angle: "", why: "", format: "video", sources: [], vote: -1, foundAt: 1 },
      ],
      plan: [{ id: "p", title: "P", angle: "", format: "video", week: 0, status: "published", result: { rating: "ok", note: "", at: 1 } }],
    };
    render(<MemoryCard channel={channel} />);
    expect(screen.getByText("Learned 4 things from your feedback")).toBeTruthy();
  });
});

describe("packs made from a script", () => {
  const script: Pick<Script, "id" | "title" | "body"> = { id: "s1", title: "Glass beds", body: "One two three.\n\nFour five." };

  it("is timed at 150 words a minute when the desk pace was never set, and carries the brand", async () => {
    const brief = { ...emptyChannel().brief, channel: "Layer Lab" };
    const pack = await newPackFromScript(script, { brief });
    expect(pack.wpm).toBe(150);
    expect(pack.brand.name).toBe("Layer Lab");
    expect([pack.scriptId, pack.title, pack.body, pack.step]).toEqual(["s1", "Glass beds", script.body, "research"]);
    expect(await getPack(pack.id)).toEqual(pack);
  });

  it("follows the desk pace once it is set", async () => {
    writeStored(DESK_KEYS.wpm, 172);
    expect((await newPackFromScript(script, { brief: emptyChannel().brief })).wpm).toBe(172);
  });

  it.each([
    ["research", undefined, "1/5"],
    ["motion", undefined, "2/5"],
    ["formats", undefined, "4/5"],
    ["export", undefined, "5/5"],
    ["formats", 1234, "READY"],
  ] as const)("labels step %s (exported %s) as %s", (step, exportedAt, label) => {
    const pack = { ...newContentPack(script, 150, "k"), step, exportedAt };
    expect(packProgressLabel(pack)).toBe(label);
  });
});

function planned(): PlanItem {
  return { id: "p", title: "P", angle: "", format: "video", week: 0, status: "planned" };
}

describe("the area's home", () => {
  function mount() {
    const router = createMemoryRouter(
      [
        {
          path: "/machine",
          element: <MachineLayout />,
          children: [
            { index: true, element: <MachineHome /> },
            { path: "brief", element: <p>brief page</p> },
            { path: "discover", element: <p>discover page</p> },
            { path: "plan", element: <p>plan page</p> },
          ],
        },
      ],
      { initialEntries: ["/app", "/machine"], initialIndex: 1 },
    );
    render(<RouterProvider router={router} />);
    return router;
  }

  it.each([
    ["an empty channel", emptyChannel(), "/machine/brief"],
    ["a niche of blanks", { ...emptyChannel(), brief: { ...emptyChannel().brief, niche: "   " } }, "/machine/brief"],
    ["a two-letter niche", { ...emptyChannel(), brief: { ...emptyChannel().brief, niche: "3D" } }, "/machine/discover"],
    ["a niche and a plan", { ...emptyChannel(), brief: { ...emptyChannel().brief, niche: "3D printing" }, plan: [planned()] }, "/machine/plan"],
  ])("with %s goes to %s, replacing its own entry", async (_, channel, path) => {
    await saveChannel(channel);
    const router = mount();
    await waitFor(() => expect(router.state.location.pathname).toBe(path));
    expect(document.title).toBe("Zazavov Ezazare · Norvela");
    // The index entry was replaced: one step back is the page before it.
    await act(() => router.navigate(-1));
    expect(router.state.location.pathname).toBe("/app");
  });
});

describe("side bar packs", () => {
  it("lists the packs most recently changed first, and follows a change", async () => {
    const now = vi.spyOn(Date, "now");
    const made = (id: string, title: string, createdAt: number) => ({ ...newContentPack({ id: "s-" + id, title, body: "One two." }, 150, id), createdAt });
    now.mockReturnValue(1_000);
    await savePack(made("a", "Older pack", 1_000));
    now.mockReturnValue(2_000);
    await savePack({ ...made("b", "Newer pack", 2_000), step: "motion" });
    await saveChannel(emptyChannel());
    const router = createMemoryRouter([{ path: "/machine", element: <MachineLayout />, children: [{ path: "brief", element: <p>brief page</p> }] }], {
      initialEntries: ["/machine/brief"],
    });
    render(<RouterProvider router={router} />);
    const entries = () => screen.queryAllByRole("link").filter((a) => a.getAttribute("href")?.startsWith("/machine/pack/"));
    await waitFor(() => expect(entries().map((a) => a.textContent)).toEqual(["Newer pack2/5", "Older pack1/5"]), { timeout: 5000 });

    now.mockReturnValue(3_000);
    await act(async () => {
      await savePack({ ...made("a", "Older pack", 1_000), exportedAt: 2_500 });
    });
    await waitFor(() => expect(entries().map((a) => a.textContent)).toEqual(["Older packREADY", "Newer pack2/5"]), { timeout: 5000 });
  });
});

describe("key dialog", () => {
  it("keeps the key when the removal is declined, and clears it on yes", () => {
    writeStored(CLAUDE_KEY_STORAGE, "sk-ant-kept");
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    const onClose = vi.fn();
    render(<ClaudeKeyDialog onClose={onClose} />);
    expect(screen.getByLabelText("Replace the key")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove the saved key" }));
    expect(ask).toHaveBeenLastCalledWith(REMOVE_KEY_QUESTION);
    expect(JSON.parse(localStorage.getItem(CLAUDE_KEY_STORAGE)!)).toBe("sk-ant-kept");
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Remove the saved key" }));
    expect(JSON.parse(localStorage.getItem(CLAUDE_KEY_STORAGE)!)).toBe("");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("checks nothing with a blank key, and says what it waits for until one is typed", () => {
    const fetching = vi.spyOn(globalThis, "fetch");
    const onClose = vi.fn();
    render(<ClaudeKeyDialog onClose={onClose} />);
    const button = screen.getByRole("button", { name: "Check and save" }) as HTMLButtonElement;
    const field = screen.getByLabelText("Paste your key");
    fireEvent.change(field, { target: { value: "   " } });
    expect(button.disabled).toBe(true);
    expect(screen.getByRole("status").textContent).toBe(NO_KEY_TEXT);
    fireEvent.submit(field.closest("form")!);
    expect(fetching).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
    // Typing a key takes the note away and the button can be pressed.
    fireEvent.change(field, { target: { value: "sk-ant-x" } });
    expect(screen.queryByRole("status")).toBeNull();
    expect(button.disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "Remove the saved key" })).toBeNull();
    fetching.mockRestore();
  });
});

describe("modal", () => {
  it("closes on Escape and on a press on the surround, the top one only when two are open", () => {
    const under = vi.fn();
    const over = vi.fn();
    const view = render(
      <>
        <MachineModal label="Script: Fans" wide onClose={under}>
          <p>script</p>
        </MachineModal>
        <MachineModal label="Your Claude key" onClose={over}>
          <p>key</p>
        </MachineModal>
      </>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([0, 1]);
    // A press inside the panel is not a press on the surround.
    fireEvent.mouseDown(screen.getByText("script"));
    expect(under).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("dialog", { name: "Script: Fans" }).parentElement!);
    expect(under).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Script: Fans" }).className).toContain("cm-modal-wide");
    view.rerender(
      <MachineModal label="Script: Fans" wide onClose={under}>
        <p>script</p>
      </MachineModal>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect(under).toHaveBeenCalledTimes(2);
  });
});
