// @vitest-environment jsdom
// The Export step's states: a stale file list is never offered for saving, and the saved state
// follows the 2,000 ms rule.
import "fake-indexeddb/auto";
import { Blob as NodeBlob } from "node:buffer";
import { IDBFactory } from "fake-indexeddb";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeMachineStore, putMachineFile } from "../machine/store";
import { ExportStep } from "./ExportStep";
import { newContentPack, type ContentPack } from "./model";

const CREATED = new Date(2026, 10, 3, 9, 0).getTime();
const BODY = Array.from({ length: 80 }, (_, i) => `word${i}`).join(" ") + ".";

function pack(over: Partial<ContentPack> = {}): ContentPack {
  return {
    ...newContentPack({ id: "s", title: "Talk", body: BODY }, 150, "p", CREATED),
    extras: [{ id: "o1", type: "orbit", section: 0, headline: "Faces", images: ["pic"] }],
    ...over,
  };
}

const noop = () => undefined;
const mainButton = () => screen.getByRole("button", { name: /^(Save to Documents|Choose a folder and save|Save again|Download as \.zip|Saving…)$/ });
const row = (name: string) => screen.getByRole("cell", { name }).closest("tr")!;

beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  await putMachineFile({ id: "pic", name: "a.png", type: "image/png", blob: new NodeBlob([new Uint8Array(10)]) as unknown as Blob });
});
afterEach(async () => {
  cleanup();
  await closeMachineStore();
});

describe("ExportStep", () => {
  it("holds the save until the list matches the pack as it is now", async () => {
    const first = pack({ drafts: { youtube: "short" } });
    const view = render(<ExportStep pack={first} update={noop} go={noop} />);
    expect(mainButton()).toHaveProperty("disabled", true);
    await waitFor(() => expect(mainButton()).toHaveProperty("disabled", false));
    expect(row("description + chapters.md").textContent).toContain("6 B");

    // The pack changes: the old list stays on show but can't be saved until the new one is in.
    view.rerender(<ExportStep pack={{ ...first, drafts: { youtube: "a much longer draft" } }} update={noop} go={noop} />);
    expect(mainButton()).toHaveProperty("disabled", true);
    expect(row("description + chapters.md").textContent).toContain("6 B");
    await waitFor(() => expect(mainButton()).toHaveProperty("disabled", false));
    expect(row("description + chapters.md").textContent).toContain("20 B");
  });

  it.each([
    [1999, "SAVED", "SAVED"],
    [2000, "READY TO SAVE", "READY"],
  ])("changed %d ms after the save shows %s", async (after, heading, status) => {
    const saved = pack({ exportedAt: CREATED + 100, updatedAt: CREATED + 100 + after, folder: "Documents › Norvela › 2026-11-03 Talk" });
    render(<ExportStep pack={saved} update={noop} go={noop} />);
    await waitFor(() => expect(screen.getByRole("cell", { name: "script.txt" })).toBeTruthy());
    expect(document.querySelector(".pe-aside > .mono-label")!.textContent).toBe(heading);
    expect(row("script.txt").textContent).toContain(status);
    expect(screen.getByText("Last saved to Documents › Norvela › 2026-11-03 Talk.")).toBeTruthy();
    expect(document.querySelector(".pe-count")!.textContent).toBe("9 of 14 files ready. 5 not written yet: write them");
  });
});
