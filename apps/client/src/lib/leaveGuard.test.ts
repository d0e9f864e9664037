// @vitest-environment jsdom
import { expect, test } from "vitest";
import { askBeforeLeavingWhile } from "./leaveGuard";

const closing = () => {
  const e = new Event("beforeunload", { cancelable: true }) as BeforeUnloadEvent;
  window.dispatchEvent(e);
  return e.defaultPrevented;
};

test("asks while any part holds unstored work, asks every part so each can start its save, and stops once released", () => {
  let library = false;
  let editorSaves = 0;
  const releaseLibrary = askBeforeLeavingWhile(() => library);
  // The editor's save moves its text into the library as it is asked.
  const releaseEditor = askBeforeLeavingWhile(() => {
    editorSaves++;
    return false;
  });
  expect(closing()).toBe(false);
  library = true;
  expect(closing()).toBe(true);
  expect(editorSaves).toBe(2);
  releaseLibrary();
  expect(closing()).toBe(false);
  releaseEditor();
  closing();
  expect(editorSaves).toBe(3);
});
