// @vitest-environment jsdom
// The editor route against a real (fake-indexeddb) Studio store: a missing edit, a camera
// that arrives while the edit is open, and a save that fails and is tried again.
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project, Take } from "../record/studioDb";
import { makeClip, makeProject, makeTake } from "./plan/testing.testkit";

const saves = vi.hoisted(() => ({ fail: false }));
vi.mock("../frame/report", () => ({ reportError: vi.fn() }));
vi.mock("../record/studioDb", async (importOriginal) => {
  const real = await importOriginal<typeof import("../record/studioDb")>();
  return {
    ...real,
    putProject: async (p: Project) => {
      if (saves.fail) throw new Error("QuotaExceededError");
      return real.putProject(p);
    },
  };
});

const db = await import("../record/studioDb");
const { reportError } = await import("../frame/report");
const { default: EditorPage } = await import("./EditorPage");
const { SAVE_FAILED } = await import("./editor/StudioEditor");

// jsdom draws nothing; the preview simply skips drawing without a 2D context.
HTMLCanvasElement.prototype.getContext = (() => null) as never;

function open(id: string) {
  const router = createMemoryRouter([{ path: "/studio/:id", Component: EditorPage }], { initialEntries: [`/studio/${id}`] });
  return render(<RouterProvider router={router} />);
}

async function seed(take: Take, project: Project) {
  await db.putTake(take);
  await db.putProject(project);
}

afterEach(() => {
  cleanup();
  saves.fail = false;
});

describe("editor route", () => {
  it("says so when the edit isn't on this device", async () => {
    open("nowhere");
    await screen.findByText(/That edit isn’t on this device\./);
    expect(screen.getByRole("link", { name: "Back to Studio" }).getAttribute("href")).toBe("/studio");
  });

  it("shows a camera that the crew adds while the edit is open, with its cue section", async () => {
    const take = makeTake({ id: "crew-take", duration: 10, scriptBody: "[camera 2] Hello there", cursor: [[0, 1]] });
    await seed(take, makeProject({ id: "crew-edit", clips: [makeClip("crew-take")] }));
    const { container } = open("crew-edit");
    await screen.findByText("Nothing trimmed yet");
    expect(container.querySelectorAll('[data-lane="layout"] .st-section')).toHaveLength(0);
    const angle = { id: "g2", name: "phone.mp4", mime: "video/mp4", width: 1280, height: 720, size: 1, duration: 10, offset: 0.2, synced: "clock" as const };
    await act(() => db.putTake({ ...take, angles: [angle] }));
    await waitFor(() => expect(container.querySelector('[data-lane="layout"] .st-section')?.getAttribute("title")).toBe("Camera 2"));
    // The cue-made section is saved with the edit, still marked as made from cues.
    await waitFor(async () => expect((await db.getProject("crew-edit"))?.clips[0].layouts).toHaveLength(1), { timeout: 2000 });
    expect((await db.getProject("crew-edit"))?.clips[0].cues).toBe("auto");
  });

  it("keeps a failed save in memory, says so, and saves it on the next change", async () => {
    const take = makeTake({ id: "save-take", duration: 10 });
    await seed(take, makeProject({ id: "save-edit", title: "Draft", clips: [makeClip("save-take")] }));
    open("save-edit");
    const title = (await screen.findByLabelText("Title")) as HTMLInputElement;
    saves.fail = true;
    fireEvent.change(title, { target: { value: "Draft two" } });
    expect(await screen.findByText(SAVE_FAILED, undefined, { timeout: 2000 })).toBeTruthy();
    expect(reportError).toHaveBeenCalled();
    expect((await db.getProject("save-edit"))?.title).toBe("Draft");
    saves.fail = false;
    fireEvent.change(title, { target: { value: "Draft three" } });
    await waitFor(() => expect(screen.queryByText(SAVE_FAILED)).toBeNull(), { timeout: 2000 });
    expect((await db.getProject("save-edit"))?.title).toBe("Draft three");
  });

  it("saves the latest edit at once when the screen closes", async () => {
    const take = makeTake({ id: "leave-take", duration: 10 });
    await seed(take, makeProject({ id: "leave-edit", title: "Before", clips: [makeClip("leave-take")] }));
    const view = open("leave-edit");
    const title = (await screen.findByLabelText("Title")) as HTMLInputElement;
    fireEvent.change(title, { target: { value: "After" } });
    view.unmount();
    await waitFor(async () => expect((await db.getProject("leave-edit"))?.title).toBe("After"), { timeout: 300 });
  });
});
