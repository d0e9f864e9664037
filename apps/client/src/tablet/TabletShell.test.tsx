// @vitest-environment jsdom
import "fake-indexeddb/auto";
import { cleanup, render } from "@testing-library/react";
import { useLayoutEffect, useRef } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, test, vi } from "vitest";

// Nothing is fetched after the first paint here: the frame's own waiting is what is tested.
// The library still waits for its first cards as it would, which jsdom tells at once.
vi.mock("../lib/warmUp", () => ({
  warmUp: vi.fn(),
  afterFirstPaint: vi.fn(),
  loadAll: vi.fn(),
  afterFirstCards: (fn: () => void) => fn(),
}));

import { AUTH_KEY } from "../account/session";
import { writeStored } from "../lib/stored";
import { SyncLine } from "./TabletScriptsPage";
import { TabletShell, usePairingView } from "./TabletShell";

/** The sync line, noting its text at every commit. */
function Page({ seen }: { seen: string[] }) {
  const view = usePairingView();
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const text = box.current?.textContent ?? "";
    if (seen[seen.length - 1] !== text) seen.push(text);
  });
  return (
    <div ref={box}>
      <SyncLine view={view} />
    </div>
  );
}

afterEach(() => {
  cleanup();
  writeStored(AUTH_KEY, undefined);
});

describe("the reader's frame", () => {
  test.each([
    ["a stored sign-in: its sync status from the first paint", true, /^\S.* · reader@example\.com$/],
    ["no sign-in: the invitation to sign in", false, /^Not signed in · Sign in or pair with desktop$/],
  ])("shows the list's sync line with %s", async (_name, signedIn, expected) => {
    if (signedIn) {
      writeStored(AUTH_KEY, { token: "t0ken-for-tests", user: { id: "u1", email: "reader@example.com", name: "R" } });
    }
    const seen: string[] = [];
    render(
      <MemoryRouter initialEntries={["/prompter"]}>
        <Routes>
          <Route path="/prompter" element={<TabletShell />}>
            <Route index element={<Page seen={seen} />} />
          </Route>
        </Routes>
      </MemoryRouter>,
    );
    await vi.waitFor(() => expect(seen[seen.length - 1]).toMatch(expected));
    expect(seen[0]).toMatch(expected);
  });
});
