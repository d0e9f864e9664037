// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  deleteProject,
  getStudioFile,
  listProjects,
  listTakes,
  deleteTake,
  putStudioFile,
  putTake,
  putChunk,
  newVoiceOverProject,
  putProject,
  getTake,
  STUDIO_CHANGE_CHANNEL,
  STUDIO_DB_NAME,
  type Take,
} from "../record/studioDb";
import { StudioHome } from "./StudioHome";

const recorder = vi.hoisted(() => ({ running: false }));
vi.mock("../record/recorder", async (importActual) => ({
  ...(await importActual<typeof import("../record/recorder")>()),
  isRecording: () => recorder.running,
}));
import { OpenTake } from "./OpenTake";

const take = (over: Partial<Take>): Take =>
  ({
    id: "t",
    scriptId: "s",
    title: "Take",
    scriptBody: "",
    createdAt: Date.now(),
    duration: 65,
    mime: "video/webm",
    width: 1280,
    height: 720,
    size: 2_400_000,
    status: "ready",
    timeline: { duration: 65, words: [], levels: { step: 0.1, rms: [] }, cursor: [] },
    ...over,
  }) as Take;

/** Writes a take as another page does: into the database, unseen by this page's counter. */
function rawPutTake(t: Take): Promise<void> {
  return new Promise((ok, fail) => {
    const open = indexedDB.open(STUDIO_DB_NAME);
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction("takes", "readwrite");
      tx.objectStore("takes").put(t);
      tx.oncomplete = () => {
        open.result.close();
        ok();
      };
      tx.onerror = () => fail(tx.error);
    };
  });
}

function page(path = "/studio") {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/studio" element={<StudioHome />} />
        <Route path="/studio/new/:takeId" element={<OpenTake />} />
        <Route path="/studio/:id" element={<p>editor</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

beforeEach(async () => {
  for (const t of await listTakes()) await deleteTake(t.id);
  for (const p of await listProjects()) await deleteProject(p.id);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("Studio home", () => {
  it("says where each camera take's video is, and a take not kept can be sent again", async () => {
    const crew = { camera: 2, hub: "Laptop" };
    await putTake(take({ id: "old", title: "Filmed before", createdAt: 5, crew }));
    await putTake(take({ id: "kept", title: "Kept", createdAt: 4, crew: { ...crew, hubId: "h", kept: true } }));
    await putTake(take({ id: "owed", title: "Owed", createdAt: 3, crew: { ...crew, hubId: "h" } }));
    await putTake(take({ id: "no", title: "Refused", createdAt: 2, crew: { ...crew, hubId: "h", refused: "ran out" } }));
    page();
    const where = async (id: string) =>
      (
        await waitFor(() => {
          const row = document.querySelector(`[data-take="${id}"]`);
          expect(row).not.toBeNull();
          return row!;
        })
      ).querySelector("[data-crew-where]");
    expect(await where("old")).toBeNull();
    expect((await where("kept"))!.textContent).toBe("sent to Laptop");
    expect((await where("owed"))!.textContent).toBe("not yet at LaptopSend again");
    expect((await where("no"))!.textContent).toBe("not kept by Laptop: ran outSend again");
    for (const id of ["old", "kept", "owed", "no"])
      expect(document.querySelector(`[data-take="${id}"]`)!.textContent).toContain("Filmed as Camera 2 for Laptop");
    fireEvent.click((await where("no"))!.querySelector("button")!);
    await waitFor(async () => expect((await getTake("no"))!.crew).toEqual({ ...crew, hubId: "h" }));
    await waitFor(async () => expect((await where("no"))!.textContent).toBe("not yet at Laptop"));
  });

  it("guides a new user to the prompter when there is nothing yet", async () => {
    page();
    await screen.findByText("No takes yet");
    expect(document.title).toBe("Studio · Norvela");
    expect(screen.getByText("Open the prompter").getAttribute("href")).toBe("/prompter");
    expect(screen.queryByText("EDITS")).toBeNull();
    expect(screen.getByText("Record").tagName).toBe("B");
  });

  it("lists takes with their tags, sizes and the actions their state allows", async () => {
    await putTake(take({ id: "a", title: "Camera take", createdAt: 3 }));
    await putTake(
      take({
        id: "b",
        title: "Screen talk",
        createdAt: 2,
        screen: { mime: "video/webm", width: 1, height: 1, size: 600_000_000, sound: true },
      }),
    );
    await putTake(
      take({
        id: "c",
        title: "Crashed",
        createdAt: 1,
        status: "recording",
        camera: true,
        screen: { mime: "video/webm", width: 1, height: 1, size: 1, sound: true },
      }),
    );
    page();
    const rows = await waitFor(() => {
      const found = [...document.querySelectorAll(".st-take-row")];
      expect(found).toHaveLength(3);
      return found;
    });
    expect(rows.map((r) => r.getAttribute("data-take"))).toEqual(["a", "b", "c"]);
    expect(rows[0].textContent).toContain("01:05 · 2 MB");
    expect(rows[1].querySelector(".st-tag")?.textContent).toBe("SCREEN");
    expect(rows[1].textContent).toContain("602 MB");
    expect(rows[2].querySelector(".st-tag")?.textContent).toBe("SCREEN + CAMERA");
    const buttons = (r: Element) => [...r.querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons(rows[0])).toEqual(["Edit", "Download", "Delete"]);
    expect(buttons(rows[2])).toEqual(["Recover", "Delete"]);
    // While a recording runs, an unfinished take may be that very recording: no Recover then.
    cleanup();
    recorder.running = true;
    page();
    const during = await screen.findByText("RECORDING…");
    expect(buttons(during.closest(".st-take-row")!)).toEqual(["Delete"]);
    recorder.running = false;
    expect(screen.getByText(/Recordings stay on this device and aren’t uploaded\./)).toBeTruthy();
  });

  it("gives an unfinished take the length of the media stored of it, and no Recover while another page films it", async () => {
    const { FakeLocks } = await import("../record/mediaFakes.testkit");
    const { takeLockName } = await import("../record/takeLock");
    const locks = new FakeLocks();
    vi.stubGlobal("navigator", { ...navigator, locks });
    const begun = Date.now() - 20_000;
    // Its record was last saved at 10 s; its slices hold 14.6 s, the last made 15 s in.
    await putTake(take({ id: "u", title: "Cut short", status: "recording", duration: 10, createdAt: begun }));
    await putChunk("u", 0, new Blob(["a"]), { end: 9.8, at: begun + 10_000 });
    await putChunk("u", 1, new Blob(["b"]), { end: 14.6, at: begun + 15_000 });
    const leave = locks.holdElsewhere(takeLockName("u"));
    try {
      page();
      const row = await waitFor(() => {
        const found = document.querySelector('[data-take="u"]');
        expect(found?.textContent).toContain("00:14 · ");
        return found!;
      });
      await waitFor(() => expect(row.textContent).toContain("RECORDING…"));
      expect(screen.queryByText("Recover")).toBeNull();
      leave();
      // The other page gone, the take is offered back.
      await screen.findByText("Recover", undefined, { timeout: 10_000 });
      expect(row.textContent).not.toContain("RECORDING…");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("follows a take that another page of the profile films and ends: Edit and its length, never Recover", async () => {
    const { FakeLocks } = await import("../record/mediaFakes.testkit");
    const { takeLockName } = await import("../record/takeLock");
    const locks = new FakeLocks();
    // Whether each lock check the page made found the take held.
    const answers: boolean[] = [];
    const query = locks.query.bind(locks);
    vi.spyOn(locks, "query").mockImplementation(async () => {
      const answer = await query();
      answers.push(answer.held.length > 0);
      return answer;
    });
    vi.stubGlobal("navigator", { ...navigator, locks });
    const leave = locks.holdElsewhere(takeLockName("o"));
    const other = new BroadcastChannel(STUDIO_CHANGE_CHANNEL);
    try {
      await putTake(take({ id: "o", title: "Other tab", status: "recording", duration: 5, size: 1_000_000 }));
      page();
      const row = await waitFor(() => {
        const found = document.querySelector('[data-take="o"]');
        expect(found?.textContent).toContain("RECORDING…");
        return found!;
      });
      let offered = false;
      const watch = new MutationObserver(() => (offered ||= row.textContent!.includes("Recover")));
      watch.observe(row, { subtree: true, childList: true, characterData: true });
      // The other page stores the finished take, then lets go of it; its word of the change is late.
      await rawPutTake(take({ id: "o", title: "Other tab", status: "ready", duration: 70, size: 21_000_000 }));
      leave();
      // A check has found the take let go, and the next one began: that one has had its say.
      await waitFor(() => expect(answers.slice(answers.indexOf(false)).length).toBeGreaterThan(1), { timeout: 10_000 });
      other.postMessage("changed");
      await waitFor(() => expect(row.textContent).toContain("Edit"));
      expect(row.textContent).toContain("01:10 · 21 MB");
      watch.disconnect();
      expect(offered).toBe(false);
    } finally {
      other.close();
      vi.unstubAllGlobals();
    }
  });

  it("recovers a take left recording by a closed page", async () => {
    await putTake(take({ id: "r", title: "Lost", status: "recording" }));
    await putStudioFile({ id: "r", name: "take", type: "video/webm", blob: new Blob(["abc"], { type: "video/webm" }) });
    page();
    fireEvent.click(await screen.findByText("Recover"));
    await screen.findByText("Lost (recovered)");
    expect((await getTake("r"))?.status).toBe("ready");
    expect(screen.queryByText("Recover")).toBeNull();
  });

  it("deletes an edit or a take only after a yes", async () => {
    await putTake(take({ id: "k", title: "Keep me" }));
    await putStudioFile({ id: "k", name: "take", type: "video/webm", blob: new Blob(["x"]) });
    await putProject(newVoiceOverProject("Narration", []));
    page();
    await screen.findByText("Narration");
    // An edit of voice-overs only has its length too, nothing yet.
    expect(screen.getByText(/0 lines · voices · 00:00 · edited/)).toBeTruthy();
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValue(true);
    const [editDelete, takeDelete] = screen.getAllByText("Delete");
    fireEvent.click(editDelete);
    expect(confirm).toHaveBeenLastCalledWith("Delete the edit “Narration”? Your takes are kept.");
    expect(await listProjects()).toHaveLength(1);
    await act(async () => fireEvent.click(editDelete));
    await waitFor(() => expect(screen.queryByText("EDITS")).toBeNull());
    expect(await listTakes()).toHaveLength(1);
    await act(async () => fireEvent.click(takeDelete));
    expect(confirm).toHaveBeenLastCalledWith("Delete “Keep me”? The recording is removed from this device.");
    await screen.findByText("No takes yet");
    expect(await getStudioFile("k")).toBeUndefined();
  });

  it("opens a take's edit from the list and from its own route, or says the take is gone", async () => {
    await putTake(take({ id: "e", title: "Edit me" }));
    page();
    fireEvent.click(await screen.findByText("Edit"));
    await screen.findByText("editor");
    cleanup();
    page("/studio/new/e");
    await screen.findByText("editor");
    expect(await listProjects()).toHaveLength(1);
    cleanup();
    page("/studio/new/nothing");
    await screen.findByText("That take isn’t on this device.");
  });
});
