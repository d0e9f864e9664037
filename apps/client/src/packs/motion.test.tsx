// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeMachineStore, getMachineFile, putMachineFile } from "../machine/store";
import { newContentPack, timedSections, type ContentPack, type PackStepId } from "./model";
import { MotionStep } from "./MotionStep";
import { defaultHeadline, factNumber, picturesRoom, sceneCountLine } from "./motionRules";

beforeEach(async () => {
  await closeMachineStore();
  globalThis.indexedDB = new IDBFactory();
  let n = 0;
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:test/" + n++, revokeObjectURL: () => {} }));
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("defaultHeadline", () => {
  it.each([
    ["Cheap grinders got good. Most people never notice.", "Cheap grinders got good"],
    ["Is it worth it? Let us see.", "Is it worth it?"],
    ["Wow! That works.", "Wow!"],
    ["One two three four five six seven eight nine. Next.", "One two three four five six seven eight nine"],
    ["One two three four five six seven eight nine ten. Next.", "One two three four five six seven"],
    ["No full stop here at all", "No full stop here at all"],
    ["Version 2.5 is out. Yes.", "Version 2.5 is out"],
    ["Listen closely:\nthis matters", "Listen closely: this matters"],
    ["Ends with a colon:", "Ends with a colon"],
    ["   ", "Pack title"],
    [".", "Pack title"],
  ])("%j → %j", (text, headline) => {
    expect(defaultHeadline(text, "Pack title")).toBe(headline);
  });
});

describe("motion rules", () => {
  it.each([
    [0, 4, 4],
    [4, 4, 2],
    [6, 1, 0],
    [2, 9, 4],
  ])("with %i pictures, %i chosen, %i fit", (have, chosen, fit) => {
    expect(picturesRoom(have, chosen)).toBe(fit);
  });

  it("counts scenes and numbers fact scenes among fact scenes", () => {
    const scenes = [
      { id: "talk:0", type: "talk" as const },
      { id: "fact:a", type: "fact" as const },
      { id: "extra:t", type: "title" as const },
      { id: "fact:b", type: "fact" as const },
      { id: "extra:o", type: "orbit" as const },
    ];
    expect(sceneCountLine(scenes)).toBe("5 SCENES · 2 FACT · 1 TITLE · 1 ORBIT");
    expect(factNumber(scenes, scenes[3])).toBe(2);
    expect(factNumber(scenes, scenes[2])).toBe(1);
  });
});

const BODY =
  "Cheap grinders got good. Most people never notice the difference at all in a blind test with friends.\n\n" +
  "But burrs still matter, more than any other part of the machine, and here is why that is true for everyone.";

function Harness({ initial, onPack }: { initial: ContentPack; onPack: (p: ContentPack) => void }) {
  const [pack, setPack] = useState(initial);
  const outline = timedSections(pack.body, pack.wpm);
  return (
    <MotionStep
      pack={pack}
      outline={outline}
      go={(step: PackStepId) => setPack((p) => ({ ...p, step }))}
      update={(fn) =>
        setPack((p) => {
          const next = fn(p);
          onPack(next);
          return next;
        })
      }
    />
  );
}

function mount(over: Partial<ContentPack> = {}) {
  const live: { pack: ContentPack } = { pack: { ...newContentPack({ id: "s1", title: "Grinders", body: BODY }, 150, "p1", 1), ...over } };
  render(<Harness initial={live.pack} onPack={(p) => (live.pack = p)} />);
  return live;
}

const png = (name: string) => new File([new Uint8Array([137, 80, 78, 71])], name, { type: "image/png" });

describe("motion step", () => {
  it("selects the first talk scene with its placeholder, and a title card opens that section headed by its first sentence", async () => {
    const live = mount();
    const strip = screen.getByRole("group", { name: "Scenes" });
    expect(within(strip).getAllByRole("button").map((b) => b.textContent)).toEqual(["1", "2"]);
    expect(within(strip).getAllByRole("button")[0].getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("YOUR TAKE · A-ROLL")).toBeTruthy();
    expect(screen.getByText(BODY.split("\n\n")[0])).toBeTruthy();
    expect(screen.getByText("Your take (or the AI voice) carries this part. No graphics over it.")).toBeTruthy();
    expect(screen.queryByTitle("Scene preview")).toBeNull();

    fireEvent.click(within(strip).getAllByRole("button")[1]);
    fireEvent.click(screen.getByRole("button", { name: "Title card" }));
    expect(live.pack.extras).toHaveLength(1);
    expect(live.pack.extras[0]).toMatchObject({ type: "title", section: 1, images: [] });
    expect(live.pack.extras[0].headline).toBe("But burrs still matter, more than any");
    const buttons = within(strip).getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["1", "TITLE", "2"]);
    expect(buttons[1].getAttribute("aria-pressed")).toBe("true");
    const frame = screen.getByTitle("Scene preview") as HTMLIFrameElement;
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.getAttribute("srcdoc")).toContain("But burrs still matter");
    expect(screen.getByText("3 SCENES · 0 FACT · 1 TITLE · 0 ORBIT")).toBeTruthy();

    fireEvent.change(screen.getByRole("combobox"), { target: { value: "fade" } });
    expect(live.pack.transitions).toEqual({ ["extra:" + live.pack.extras[0].id]: "fade" });
    fireEvent.click(screen.getByRole("button", { name: "Remove this scene" }));
    expect(live.pack.extras).toEqual([]);
    expect(live.pack.transitions).toEqual({});
  });

  it("caps an orbit at six pictures, and removing a picture or the scene deletes the stored files", async () => {
    const ids = ["a", "b", "c", "d"];
    for (const id of ids) await putMachineFile({ id, name: id + ".png", type: "image/png", blob: png(id) });
    const live = mount({ extras: [{ id: "o1", type: "orbit", section: 0, headline: "Circling", images: ids }] });
    expect(await screen.findByText("Pictures (4 of 6)")).toBeTruthy();
    await waitFor(() => expect(screen.getAllByTitle("Click to remove")).toHaveLength(4));
    const chooser = screen.getByLabelText("Pictures") as HTMLInputElement;
    fireEvent.change(chooser, { target: { files: [png("1"), png("2"), png("3"), png("4")] } });
    await waitFor(() => expect(live.pack.extras[0].images).toHaveLength(6));
    expect(screen.getByText("Pictures (6 of 6)")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Add pictures" }) as HTMLButtonElement).disabled).toBe(true);
    const added = live.pack.extras[0].images.slice(4);
    for (const id of added) expect(await getMachineFile(id)).toBeTruthy();

    await waitFor(() => expect(screen.getAllByTitle("Click to remove")).toHaveLength(6));
    fireEvent.click(screen.getAllByTitle("Click to remove")[0]);
    expect(live.pack.extras[0].images).toEqual(["b", "c", "d", ...added]);
    await waitFor(async () => expect(await getMachineFile("a")).toBeUndefined());
    expect((screen.getByRole("button", { name: "Add pictures" }) as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: "Remove this scene" }));
    expect(live.pack.extras).toEqual([]);
    for (const id of ["b", "c", "d", ...added]) await waitFor(async () => expect(await getMachineFile(id)).toBeUndefined());
    expect(screen.getByText("YOUR TAKE · A-ROLL")).toBeTruthy();
  });

  it("says so when the script has nothing to say", () => {
    mount({ body: "" });
    expect(screen.getByText("This script has nothing to say yet.")).toBeTruthy();
  });
});
