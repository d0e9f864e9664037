// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { createMemoryRouter, Outlet, RouterProvider } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DESK_KEYS, type Script } from "../desk/store";
import { writeStored } from "../lib/stored";
import { results, search, stream, text, toolCall } from "../machine/claudeStandIn.testkit";
import type { MachineContext } from "../machine/context";
import { freshStorageEachTest, standInForFile } from "../machine/standInHooks.testkit";
import { emptyChannel, getMachineFile, getPack, listPacks, putMachineFile, savePack } from "../machine/store";
import { newContentPack, outputFormats, type ContentPack, type OutputFormatId } from "./model";
import { PackPage } from "./PackPage";
import { PacksPage } from "./PacksPage";
import { unwrittenOutputs } from "./FormatsStep";

const KEY = "sk-ant-packs-test";
const api = standInForFile();

freshStorageEachTest();

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const BODY = "Cheap grinders got good. Most people never notice.\n\nBut burrs still matter.\n\nHere is my pick.";

function script(over: Partial<Script> = {}): Script {
  return { id: "s1", title: "Is a £100 grinder enough?", folder: "", tags: [], body: BODY, createdAt: 1, updatedAt: 1, ...over };
}

async function storedPack(over: Partial<ContentPack> = {}): Promise<ContentPack> {
  return savePack({ ...newContentPack(script(), 150, "p1", Date.now()), ...over });
}

function mount(path: string, key = KEY) {
  const asked = { count: 0 };
  const channel = emptyChannel();
  channel.brief.channel = "Bean There";
  function Frame() {
    const context: MachineContext = {
      channel,
      update: () => {},
      claudeKey: key,
      needKey: () => {
        asked.count++;
        return key || undefined;
      },
      memory: "ABOUT THIS CREATOR",
    };
    return <Outlet context={context} />;
  }
  const router = createMemoryRouter(
    [
      {
        path: "/machine",
        element: <Frame />,
        children: [
          { path: "packs", element: <PacksPage /> },
          { path: "pack/:id", element: <PackPage /> },
          { path: "plan", element: <p>plan page</p> },
        ],
      },
      { path: "/app", element: <p>desk page</p> },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  return { asked, router };
}

const src = (host: string) => ({ url: `https://${host}.example/page`, title: `${host} report`, date: "Mar 2026" });
const SEARCHED = ["a", "b", "c", "d"].map((h) => `https://${h}.example/page`);

function factsReply(facts: { stat: string; claim: string; hosts: string[]; section?: number }[]) {
  return stream(
    [
      search("s1", "grinders"),
      results("s1", SEARCHED),
      toolCall("save_facts", {
        facts: facts.map((f) => ({ stat: f.stat, claim: f.claim, kind: "SURVEY", section: f.section ?? 0, sources: f.hosts.map(src) })),
      }),
    ],
    "tool_use",
  );
}

describe("packs list", () => {
  it("offers the desk's scripts with words, makes a pack from one and opens it at research", async () => {
    writeStored(DESK_KEYS.scripts, [
      script({ folder: "Channel" }),
      script({ id: "s2", title: "Empty one", body: "   " }),
      script({ id: "s3", title: "Only a direction", body: "[B-ROLL]" }),
    ]);
    const { router } = mount("/machine/packs");
    const row = await screen.findByRole("article", { name: "Is a £100 grinder enough?" });
    expect(screen.queryByRole("article", { name: "Empty one" })).toBeNull();
    expect(screen.queryByRole("article", { name: "Only a direction" })).toBeNull();
    expect(within(row).getByText("16 WORDS · 0:06")).toBeTruthy();
    expect(within(row).getByText("Channel")).toBeTruthy();
    expect(screen.getByText("ZAZAVOV EZAZARE · 0 PACKS")).toBeTruthy();
    expect(screen.queryByText("YOUR PACKS")).toBeNull();
    fireEvent.click(within(row).getByRole("button", { name: "Make a pack →" }));
    await waitFor(() => expect(router.state.location.pathname).toMatch(/^\/machine\/pack\/.+/));
    const made = (await listPacks())[0];
    expect(made).toMatchObject({ scriptId: "s1", step: "research", brand: { name: "Bean There" } });
    expect(router.state.location.pathname).toBe("/machine/pack/" + made.id);
    expect(await screen.findByRole("button", { name: "Find facts" })).toBeTruthy();
    expect((screen.getByPlaceholderText("What should the facts back up?") as HTMLInputElement).value).toBe("Is a £100 grinder enough?");
  });

  it("shows the empty state with its links when no script has words", async () => {
    mount("/machine/packs");
    expect(await screen.findByText("No scripts yet.")).toBeTruthy();
    expect(screen.getByText("Write one in your library, or let Claude write one from your content plan.")).toBeTruthy();
    expect(screen.getByRole("link", { name: "Open your scripts" }).getAttribute("href")).toBe("/app");
    expect(screen.getByRole("link", { name: "Open the plan" }).getAttribute("href")).toBe("/machine/plan");
  });

  it("shows each pack's step or SAVED, its counts, and deletes only after the question", async () => {
    await storedPack({ step: "edit", facts: [{ id: "f", stat: "68%", claim: "c", kind: "K", sources: [], selected: true, section: 0 }], drafts: { blog: "A post." } });
    await savePack({ ...newContentPack(script({ title: "Done pack" }), 150, "p2", Date.now()), exportedAt: Date.now() });
    await putMachineFile({ id: "narration:p1", name: "narration.wav", type: "audio/wav", blob: new Blob(["x"]) });
    await savePack({ ...(await getPack("p1"))!, narration: { fileId: "narration:p1", seconds: 1, speakers: 1, at: 1 } });
    mount("/machine/packs");
    const first = await screen.findByRole("article", { name: "Is a £100 grinder enough?" });
    const done = screen.getByRole("article", { name: "Done pack" });
    expect(screen.getByText("ZAZAVOV EZAZARE · 2 PACKS")).toBeTruthy();
    expect(within(first).getByText("STEP 3/5").className).not.toContain("is-green");
    expect(within(first).getByText("1 facts · 1 posts written · edited Just now")).toBeTruthy();
    expect(within(done).getByText("SAVED").className).toContain("is-green");
    expect(within(first).getByRole("link", { name: "Open" }).getAttribute("href")).toBe("/machine/pack/p1");

    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    fireEvent.click(within(first).getByRole("button", { name: "Delete" }));
    expect(confirm).toHaveBeenLastCalledWith("Delete the pack “Is a £100 grinder enough?”? Files already saved to a folder are kept.");
    expect(await getPack("p1")).toBeTruthy();
    fireEvent.click(within(first).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.queryByRole("article", { name: "Is a £100 grinder enough?" })).toBeNull());
    expect(await getPack("p1")).toBeUndefined();
    expect(await getMachineFile("narration:p1")).toBeUndefined();
    expect(await getPack("p2")).toBeTruthy();
    expect(screen.getByText("ZAZAVOV EZAZARE · 1 PACK")).toBeTruthy();
  });
});

describe("pack screen", () => {
  it("says a pack made elsewhere isn't on this device", async () => {
    mount("/machine/pack/made-elsewhere");
    expect(await screen.findByText("That pack isn’t on this device.")).toBeTruthy();
    expect(screen.getByText("Packs are kept on the device they were made on.")).toBeTruthy();
    expect(screen.getByRole("link", { name: "See your packs" }).getAttribute("href")).toBe("/machine/packs");
  });

  it("shows the head and five tabs, and any tab sets the pack's step", async () => {
    await storedPack({ step: "motion" });
    mount("/machine/pack/p1");
    const tabs = await screen.findByRole("tablist", { name: "Steps" });
    expect(screen.getByText("FROM SCRIPT · 16 WORDS · 0:06")).toBeTruthy();
    expect(within(tabs).getAllByRole("tab").map((t) => t.textContent)).toEqual(["✓Research", "2Motion", "3Voice", "4Formats", "5Export"]);
    expect(within(tabs).getByRole("tab", { selected: true }).textContent).toBe("2Motion");
    fireEvent.click(within(tabs).getAllByRole("tab")[3]);
    await waitFor(async () => expect((await getPack("p1"))!.step).toBe("formats"));
    expect(within(tabs).getAllByRole("tab").map((t) => t.textContent)).toEqual(["✓Research", "✓Motion", "✓Voice", "4Formats", "5Export"]);
    expect(screen.getByText("What to make from this script")).toBeTruthy();
  });
});

describe("research step", () => {
  it("ticks only fresh HIGH facts, digs deeper with merged sources and the user's ticks kept", async () => {
    await storedPack();
    mount("/machine/pack/p1");
    expect(await screen.findByText("Back your script with real numbers.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Carry on without facts →" })).toBeTruthy();
    api.reply(
      factsReply([
        { stat: "68%", claim: "of owners upgrade within a year", hosts: ["a", "b", "c"] },
        { stat: "£40", claim: "is the cheapest burr set", hosts: ["a", "b"], section: 1 },
        { stat: "3x", claim: "more fines from blades", hosts: ["d"] },
      ]),
    );
    const field = screen.getByPlaceholderText("What should the facts back up?");
    fireEvent.change(field, { target: { value: "  grinder prices  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    const high = await screen.findByRole("checkbox", { name: "68% of owners upgrade within a year" });
    const medium = screen.getByRole("checkbox", { name: "£40 is the cheapest burr set" });
    expect(high.getAttribute("aria-checked")).toBe("true");
    expect(medium.getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("checkbox", { name: "3x more fines from blades" }).getAttribute("aria-checked")).toBe("false");
    expect(within(high).getByText("3 AGREE")).toBeTruthy();
    expect(within(screen.getByRole("checkbox", { name: "3x more fines from blades" })).getByText("1 SOURCE")).toBeTruthy();
    expect(screen.getByText("4 PAGES READ")).toBeTruthy();
    expect(screen.getByText("3 FACTS FOUND")).toBeTruthy();
    expect(screen.getByText("1 SELECTED")).toBeTruthy();
    expect(screen.getByText("+ Fact scene · 68%")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Build 1 fact scene →" })).toBeTruthy();
    expect(api.requests[0].body.messages[0].content).toContain("What to look for: grinder prices");

    // The user unticks the sure one and ticks the medium one, by click and by key.
    fireEvent.click(high);
    fireEvent.keyDown(medium, { key: " " });
    await waitFor(() => expect(screen.getByRole("button", { name: "Build 1 fact scene →" })).toBeTruthy());
    // A link opens the source without toggling the card.
    const link = within(medium).getByRole("link", { name: "a report" });
    expect(link.getAttribute("rel")).toContain("noreferrer");
    expect(link.getAttribute("title")).toBe("https://a.example/page\nhttps://b.example/page");
    fireEvent.click(link);
    expect(medium.getAttribute("aria-checked")).toBe("true");

    api.reply(factsReply([{ stat: "£40", claim: "is the cheapest burr set", hosts: ["c"], section: 1 }, { stat: "9/10", claim: "baristas agree", hosts: ["a", "b", "d"] }]));
    fireEvent.click(screen.getByRole("button", { name: "Dig deeper" }));
    await screen.findByRole("checkbox", { name: "9/10 baristas agree" });
    const stored = (await getPack("p1"))!;
    const merged = stored.facts.find((f) => f.stat === "£40")!;
    expect(merged.sources.map((s) => s.url)).toEqual(SEARCHED.slice(0, 3));
    expect(merged.selected).toBe(true);
    expect(stored.facts.find((f) => f.stat === "68%")!.selected).toBe(false);
    expect(stored.facts.find((f) => f.stat === "9/10")!.selected).toBe(true);
    expect(stored).toMatchObject({ query: "grinder prices", sourcesRead: 8 });
    expect(screen.getByRole("button", { name: "Build 2 fact scenes →" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Build 2 fact scenes →" }));
    await waitFor(async () => expect((await getPack("p1"))!.step).toBe("motion"));
  });

  it("shows the empty-result line, and a failure leaves the pack as it was", async () => {
    await storedPack();
    mount("/machine/pack/p1");
    await screen.findByRole("button", { name: "Find facts" });
    api.reply(factsReply([]));
    fireEvent.click(screen.getByRole("button", { name: "Find facts" }));
    expect(
      await screen.findByText("Nothing came back that could be tied to a real source. Try describing what to look for more specifically."),
    ).toBeTruthy();
    expect((await getPack("p1"))!).toMatchObject({ facts: [], sourcesRead: 4, query: "Is a £100 grinder enough?" });

    const before = (await getPack("p1"))!;
    api.reply({ kind: "error", status: 401, type: "authentication_error", message: "invalid x-api-key" });
    fireEvent.click(screen.getByRole("button", { name: "Find facts" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).not.toContain("Nothing came back"));
    expect(screen.getByRole("alert").textContent!.length).toBeGreaterThan(0);
    expect(await getPack("p1")).toEqual(before);
  });

  it("does nothing without a key but ask for one", async () => {
    await storedPack();
    const { asked } = mount("/machine/pack/p1", "");
    fireEvent.click(await screen.findByRole("button", { name: "Find facts" }));
    expect(asked.count).toBe(1);
    expect(api.requests).toHaveLength(0);
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("formats step", () => {
  const allOff = Object.fromEntries(outputFormats.map((o) => [o.id, false])) as Record<OutputFormatId, boolean>;

  it("with every output off views the blog, counts 0 and offers to save", async () => {
    await storedPack({ step: "formats", outputs: allOff });
    mount("/machine/pack/p1");
    expect(await screen.findByText("0 OUTPUTS")).toBeTruthy();
    expect(screen.getByText("BLOG POST")).toBeTruthy();
    expect(screen.getByText("NOT WRITTEN")).toBeTruthy();
    expect(screen.getByText("Rewritten for reading, with the source links kept. Not written yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save the pack →" }));
    await waitFor(async () => expect((await getPack("p1"))!.step).toBe("export"));
  });

  it("writes the ticked posts in table order and stops at the first failure, keeping earlier drafts", async () => {
    const outputs = { ...allOff, youtube: true, instagram: true, x: true };
    await storedPack({ step: "formats", outputs });
    mount("/machine/pack/p1");
    expect(await screen.findByText("3 OUTPUTS")).toBeTruthy();
    expect(screen.getByText("YOUTUBE DESCRIPTION")).toBeTruthy();
    // Ticking a card switches it without viewing it.
    fireEvent.click(screen.getByRole("checkbox", { name: "Include LinkedIn post" }));
    await screen.findByText("4 OUTPUTS");
    expect(screen.getByText("YOUTUBE DESCRIPTION")).toBeTruthy();
    api.reply(
      stream([text("Three titles and a description.")]),
      stream([text("A caption and a carousel.")]),
      { kind: "error", status: 529, type: "overloaded_error", message: "Overloaded" },
    );
    fireEvent.click(screen.getByRole("button", { name: "Write 4 posts →" }));
    await waitFor(() => expect(screen.getByRole("alert")).toBeTruthy(), { timeout: 15000 });
    const stored = (await getPack("p1"))!;
    expect(stored.drafts).toEqual({ youtube: "Three titles and a description.", instagram: "A caption and a carousel." });
    expect(api.requests.map((r) => r.body.messages[0].content.split("\n")[0])).toHaveLength(3);
    // The failed one is the one left in view, not written.
    expect(screen.getByText("LINKEDIN POST")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Write 2 posts →" })).toBeTruthy();
    expect(within(screen.getByRole("button", { name: "Instagram" })).getByText("Written · 5 words")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Instagram" }));
    const draft = screen.getByRole("textbox", { name: "Instagram draft" }) as HTMLTextAreaElement;
    expect(draft.value).toBe("A caption and a carousel.");
    fireEvent.change(draft, { target: { value: "My own caption." } });
    await waitFor(async () => expect((await getPack("p1"))!.drafts.instagram).toBe("My own caption."));
    expect(screen.getByRole("button", { name: "Write this one again" })).toBeTruthy();
  }, 30000);

  it.each<[Partial<Record<OutputFormatId, string>>, OutputFormatId[]]>([
    [{}, ["youtube", "shorts", "x"]],
    [{ youtube: "Titles", x: "1/ a thread" }, ["shorts"]],
    // A draft emptied down to blanks is not written, as the export counts it.
    [{ youtube: " \n ", shorts: "", x: "Thread" }, ["youtube", "shorts"]],
  ])("with drafts %j the posts left to write are %j", (drafts, left) => {
    const outputs = { ...allOff, youtube: true, shorts: true, x: true, linkedin: false };
    expect(unwrittenOutputs({ outputs, drafts })).toEqual(left);
  });

  it("keeps the brand kit on the pack", async () => {
    await storedPack({ step: "formats" });
    mount("/machine/pack/p1");
    fireEvent.change(await screen.findByRole("textbox", { name: "Channel name" }), { target: { value: "Grind Club" } });
    fireEvent.input(screen.getByLabelText("Accent colour"), { target: { value: "#112233" } });
    await waitFor(async () => expect((await getPack("p1"))!.brand).toEqual({ name: "Grind Club", accent: "#112233" }));
    await act(async () => {});
  });
});
