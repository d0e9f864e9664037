import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { readStored, useHydrated, useStored, writeStored } from "./stored";

// Rendering outside a browser: no window, no storage.
describe("stored values without a window", () => {
  it("hands back fallbacks and renders not hydrated", () => {
    expect(typeof window).toBe("undefined");
    const fb = { a: 1 };
    expect(readStored("norvela.x", fb)).toBe(fb);
    expect(writeStored<number>("norvela.x", (c) => c + 1, 1)).toBe(2);
    function View() {
      const [v] = useStored("norvela.y", "fallback");
      const h = useHydrated();
      return <p>{`${v}|${h}`}</p>;
    }
    expect(renderToString(<View />)).toContain("fallback|false");
  });
});
