// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeMachineStore, putMachineFile } from "../machine/store";
import { closeStudioDb, putTake, type Take } from "../record/studioDb";
import { newContentPack, timedSections, type ContentPack } from "./model";
import { narrationStatus } from "./narrationJobs";
import { VoiceStep } from "./VoiceStep";

beforeEach(async () => {
  await closeMachineStore();
  await closeStudioDb();
  globalThis.indexedDB = new IDBFactory();
  let n = 0;
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:test/" + n++, revokeObjectURL: () => {} }));
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function mount(over: Partial<ContentPack>) {
  const live: { pack: ContentPack } = { pack: { ...newContentPack({ id: "s1", title: "Chat", body: "Hello." }, 150, "p1", 1), ...over } };
  function Harness() {
    const [pack, setPack] = useState(live.pack);
    return (
      <VoiceStep
        pack={pack}
        outline={timedSections(pack.body, pack.wpm)}
        go={() => {}}
        update={(fn) =>
          setPack((p) => {
            live.pack = fn(p);
            return live.pack;
          })
        }
      />
    );
  }
  render(
    <MemoryRouter>
      <Harness />
    </MemoryRouter>,
  );
  return live;
}

const take = (over: Partial<Take>): Take => ({
  id: "t1",
  scriptId: "s1",
  title: "Chat take",
  scriptBody: "",
  createdAt: Date.UTC(2026, 2, 4, 10),
  duration: 75,
  mime: "video/webm",
  width: 1280,
  height: 720,
  size: 10,
  status: "ready",
  timeline: { words: [], levels: [], cursor: [] } as unknown as Take["timeline"],
  ...over,
});

describe("voice step", () => {
  it("makes a two-voice episode from HOST and GUEST heads, with default voices", async () => {
    const live = mount({ body: "HOST: Welcome to the show.\n\nGUEST: Glad to be here.\n\nHOST: Let us begin." });
    expect(screen.getByText("A podcast episode for 2 voices")).toBeTruthy();
    const host = screen.getByRole("combobox", { name: "Voice for Host" }) as HTMLSelectElement;
    const guest = screen.getByRole("combobox", { name: "Voice for Guest" }) as HTMLSelectElement;
    expect([host.value, guest.value]).toEqual(["bm_george", "bf_emma"]);
    expect(within(host).getByRole("option", { name: "George · British male" })).toBeTruthy();
    expect(within(host).queryByRole("option", { name: "Your own voice (cloned)" })).toBeNull();
    expect(screen.getByRole("button", { name: "Make the episode" })).toBeTruthy();
    fireEvent.change(guest, { target: { value: "af_heart" } });
    expect(live.pack.voices).toEqual({ Host: "bm_george", Guest: "af_heart" });
    expect(screen.getByRole("link", { name: "Studio" }).getAttribute("href")).toBe("/studio");
  });

  it("keeps a narration when a voice changes, and lists only ready takes of this script", async () => {
    await putTake(take({}));
    await putTake(take({ id: "t2", status: "recording" }));
    await putTake(take({ id: "t3", scriptId: "other" }));
    await putMachineFile({ id: "narration:p1", name: "narration.wav", type: "audio/wav", blob: new Blob(["RIFF"]) });
    const narration = { fileId: "narration:p1", seconds: 62, speakers: 1, at: 5 };
    const live = mount({ body: "Just one voice here.", narration, projectId: "edit1" });
    expect(screen.getByText("Have the script read for you")).toBeTruthy();
    const card = await screen.findByRole("link", { name: /Chat take/ });
    expect(card.getAttribute("href")).toBe("/studio/new/t1");
    expect(card.textContent).toContain("4 Mar · 1:15 · Edit in Studio →");
    expect(screen.getAllByRole("link", { name: /take/ })).toHaveLength(1);
    expect(await screen.findByText("NARRATION · 1:02 · AI VOICE")).toBeTruthy();
    expect(screen.getByRole("link", { name: "Open on the timeline →" }).getAttribute("href")).toBe("/studio/edit1");
    // No line times and no video encoder here: the video can't be made, and it says why.
    expect((screen.getByRole("button", { name: "Make the video" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("This narration was made before videos were possible. Make it again first.")).toBeTruthy();
    expect(screen.getByText("This browser can’t make video files. Use the Norvela desktop app, or Chrome or Edge.")).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "Voice for Narrator" }), { target: { value: "bf_emma" } });
    await waitFor(() => expect(live.pack.voices).toMatchObject({ Narrator: "bf_emma" }));
    expect(live.pack.narration).toEqual(narration);
    expect(screen.getByRole("button", { name: "Make it again" })).toBeTruthy();
  });

  it.each([
    [{ label: "Downloading the voice model", fraction: 0.426 }, "Downloading the voice model · 43%"],
    [{ label: "Downloading the voice model", fraction: 1 }, "Downloading the voice model"],
    [{ label: "Speaking line 2 of 5", fraction: 0.2 }, "Speaking line 2 of 5"],
    [{ label: "", fraction: null }, "Working…"],
  ])("shows progress %j as %j", (report, line) => {
    expect(narrationStatus(report)).toBe(line);
  });
});
