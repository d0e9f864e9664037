// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { createMemoryRouter, Outlet, RouterProvider } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DESK_KEYS, readDeskScripts, type Script } from "../desk/store";
import { writeStored } from "../lib/stored";
import { stream, text } from "./claudeStandIn.testkit";
import type { MachineContext } from "./context";
import { memoryText, weekStart } from "./memory";
import { PlanPage } from "./PlanPage";
import { freshStorageEachTest, standInForFile } from "./standInHooks.testkit";
import { emptyChannel, type ChannelRecord, type PlanItem } from "./store";

const KEY = "sk-ant-plan-test";
const api = standInForFile();

freshStorageEachTest();

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function piece(over: Partial<PlanItem> = {}): PlanItem {
  return { id: "p1", title: "Silent fans", angle: "Quiet for a tenner", format: "video", week: weekStart(Date.now()), status: "planned", ...over };
}

// The frame's part of the bargain: one live channel and a key (or none) handed to the page.
function mount(initial: ChannelRecord, key = KEY) {
  const live = { channel: initial, keyAsked: 0 };
  function Frame() {
    const [channel, setChannel] = useState(initial);
    live.channel = channel;
    const context: MachineContext = {
      channel,
      update: (fn) => setChannel((c) => fn(c)),
      claudeKey: key,
      needKey: () => {
        live.keyAsked++;
        return key || undefined;
      },
      memory: memoryText(channel),
    };
    return <Outlet context={context} />;
  }
  const router = createMemoryRouter(
    [{ path: "/machine", element: <Frame />, children: [{ path: "plan", element: <PlanPage /> }, { path: "pack/:id", element: <p>pack page</p> }] }],
    { initialEntries: ["/machine/plan"] },
  );
  render(<RouterProvider router={router} />);
  return { live, router };
}

describe("plan page", () => {
  it("treats an item whose script was deleted as unwritten, and saving makes a new desk script", async () => {
    const { live } = mount({ ...emptyChannel(), plan: [piece({ status: "scripted", scriptId: "gone", packId: "k1" })] });
    const card = await screen.findByRole("article", { name: "Silent fans" });
    expect(screen.queryByRole("button", { name: "Open script" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Make the content pack →" })).toBeNull();
    expect(screen.queryByRole("link", { name: "Open pack" })).toBeNull();
    expect(card.textContent).toContain("SCRIPT READY");

    api.reply(stream([text("Fans that whisper.\n\n[pause] Here is the tenner fix.")]));
    fireEvent.click(screen.getByRole("button", { name: "Write the script" }));
    const dialog = await screen.findByRole("dialog", { name: "Script: Silent fans" });
    const area = screen.getByRole("textbox", { name: "Script" }) as HTMLTextAreaElement;
    // Streaming runs slower while other suites share the machine.
    await waitFor(() => expect(area.value).toBe("Fans that whisper.\n\n[pause] Here is the tenner fix."), { timeout: 5000 });
    // The status line goes once the answer has finished.
    await waitFor(() => expect(screen.queryByRole("status")).toBeNull(), { timeout: 5000 });
    expect(dialog.textContent).toContain("VIDEO SCRIPT · 8 WORDS · ABOUT 1 MIN");
    const sent = api.requests[0].body.messages[0].content as string;
    expect(sent).toContain("Title: Silent fans\nAngle: Quiet for a tenner\n");

    fireEvent.click(screen.getByRole("button", { name: "Save to my scripts" }));
    await screen.findByRole("button", { name: "Saved to your scripts" });
    const scripts: Script[] = readDeskScripts();
    expect(scripts.map((s) => [s.title, s.folder, s.body])).toEqual([["Silent fans", "Zazavov Ezazare", area.value]]);
    expect(live.channel.plan[0].scriptId).toBe(scripts[0].id);
    expect(live.channel.plan[0].status).toBe("scripted");

    // Editing marks the text unsaved; saving again keeps the same desk script.
    fireEvent.change(area, { target: { value: area.value + " Done." } });
    fireEvent.click(screen.getByRole("button", { name: "Save to my scripts" }));
    await screen.findByRole("button", { name: "Saved to your scripts" });
    expect(readDeskScripts().map((s) => s.id)).toEqual([scripts[0].id]);
    expect(readDeskScripts()[0].body).toMatch(/Done\.$/);

    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await screen.findByRole("link", { name: "Open pack" });
  });

  it("sends nothing when there is no key", async () => {
    const { live } = mount({ ...emptyChannel(), plan: [piece()] }, "");
    fireEvent.click(await screen.findByRole("button", { name: "Write the script" }));
    await screen.findByRole("dialog", { name: "Script: Silent fans" });
    await new Promise((r) => setTimeout(r, 50));
    expect(live.keyAsked).toBe(1);
    expect(api.requests).toEqual([]);
    expect((screen.getByRole("button", { name: "Write it" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("removes an item only on yes", async () => {
    const { live } = mount({ ...emptyChannel(), plan: [piece(), piece({ id: "p2", title: "Glass beds" })] });
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    const first = await screen.findByRole("article", { name: "Silent fans" });
    fireEvent.click(first.querySelector("button.cm-link:last-child")!);
    expect(ask).toHaveBeenLastCalledWith("Remove “Silent fans” from the plan?");
    expect(live.channel.plan).toHaveLength(2);
    fireEvent.click(first.querySelector("button.cm-link:last-child")!);
    await waitFor(() => expect(live.channel.plan.map((p) => p.id)).toEqual(["p2"]));
  });

  it("makes a pack from the saved script and opens it", async () => {
    writeStored(DESK_KEYS.scripts, [{ id: "s1", title: "Silent fans", folder: "Zazavov Ezazare", tags: [], body: "Quiet fans.", createdAt: 1, updatedAt: 1 }]);
    const { live, router } = mount({ ...emptyChannel(), brief: { ...emptyChannel().brief, channel: "Layer Lab" }, plan: [piece({ status: "scripted", scriptId: "s1" })] });
    fireEvent.click(await screen.findByRole("button", { name: "Make the content pack →" }));
    await waitFor(() => expect(router.state.location.pathname).toMatch(/^\/machine\/pack\/[0-9a-f-]{36}$/));
    const packId = router.state.location.pathname.split("/").pop();
    expect(live.channel.plan[0]).toMatchObject({ packId, status: "made" });
  });
});
