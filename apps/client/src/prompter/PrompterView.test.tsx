// @vitest-environment jsdom
import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { tokenizeScript } from "../lib/script";
import { DESK_MIRROR_LOOK, PHONE_LOOK, PrompterView, TABLET_LOOK, prompterLook } from "./PrompterView";

afterEach(cleanup);

function longScript(paras: number, words: number): string {
  const out: string[] = [];
  for (let p = 0; p < paras; p++) {
    const ws: string[] = [];
    for (let w = 0; w < words; w++) ws.push(w === 3 ? "[pause]" : `w${p}_${w}`);
    out.push(ws.join(" "));
  }
  return out.join("\n\n");
}

function readIndexes(container: HTMLElement): number[] {
  return Array.from(container.querySelectorAll(".pr-w")).flatMap((el, i) => (el.classList.contains("pr-s") ? [i] : []));
}

describe("prompterLook", () => {
  test.each([
    [true, 30, "30px", "42px", "18px"],
    [false, 60, "60px", "81px", "31px"],
    [false, 46, "46px", "62px", "24px"],
    [true, 41, "41px", "57px", "25px"],
  ])("phone %s at %i gives %s / %s / %s", (isPhone, size, fs, lh, gap) => {
    const look = prompterLook(isPhone, size, 80, "dyslexic");
    const base = isPhone ? PHONE_LOOK : TABLET_LOOK;
    expect(look).toEqual({ ...base, fontSize: fs, lineHeight: lh, paraGap: gap, widthPct: 80, font: "dyslexic" });
  });

  test("the fixed looks", () => {
    expect(TABLET_LOOK.bandAlpha).toBeUndefined();
    expect(PHONE_LOOK).toMatchObject({ insetLeft: "28px", insetRight: "24px", fadeHeight: "150px", bandAlpha: 0.05 });
    expect(DESK_MIRROR_LOOK).toMatchObject({ fontSize: "30px", paraGap: "16px", insetLeft: "70px", fadeHeight: "70px" });
  });
});

describe("PrompterView", () => {
  test("markup: one span per token in order, directions marked, the look as custom properties", () => {
    const { paragraphs } = tokenizeScript("Hello there [smile] friend\n\nSecond one");
    let taps = 0;
    const { container } = render(
      <PrompterView paragraphs={paragraphs} cursor={0} look={prompterLook(false, 46, 80, "dyslexic")} className="extra" onTap={() => taps++}>
        <i className="child" />
      </PrompterView>,
    );
    const root = container.firstElementChild as HTMLElement;
    expect(root.className).toBe("pr extra");
    expect(root.style.getPropertyValue("--pr-size")).toBe("46px");
    expect(root.style.getPropertyValue("--pr-lh")).toBe("62px");
    expect(root.style.getPropertyValue("--pr-w")).toBe("80%");
    expect(root.style.getPropertyValue("--pr-band")).toBe("rgba(255,255,255,0.045)");
    expect(root.querySelectorAll(".pr-para")).toHaveLength(2);
    const spans = Array.from(root.querySelectorAll(".pr-w"));
    expect(spans.map((s) => s.textContent)).toEqual(["Hello ", "there ", "[smile] ", "friend ", "Second ", "one "]);
    expect(spans.map((s) => s.classList.contains("pr-d"))).toEqual([false, false, true, false, false, false]);
    expect(root.querySelector(".pr-text")!.className).toBe("pr-text pr-dys");
    const flip = root.querySelector(".pr-flip")!;
    expect(Array.from(flip.children).map((c) => c.className)).toEqual(["pr-band", "pr-arrow", "pr-col", "pr-fade", "child"]);
    (root.querySelector(".pr-fade") as HTMLElement).click();
    expect(taps).toBe(1);
  });

  test("mirror, flip, opacity and the optional parts", () => {
    const { paragraphs } = tokenizeScript("a b");
    const { container, rerender } = render(<PrompterView paragraphs={paragraphs} cursor={0} look={PHONE_LOOK} />);
    const flip = container.querySelector(".pr-flip") as HTMLElement;
    expect(flip.style.transform).toBe("scale(1, 1)");
    expect(container.querySelector(".pr")!.getAttribute("style")).toContain("--pr-band: rgba(255,255,255,0.05)");
    rerender(
      <PrompterView paragraphs={paragraphs} cursor={0} look={PHONE_LOOK} mirror flip textOpacity={0.5} showGuide={false} showFade={false} />,
    );
    expect(flip.style.transform).toBe("scale(-1, -1)");
    expect((container.querySelector(".pr-text") as HTMLElement).style.opacity).toBe("0.5");
    expect(container.querySelector(".pr-band, .pr-arrow, .pr-fade")).toBeNull();
    expect(container.querySelector(".pr-text")!.className).toBe("pr-text");
  });

  test("a cursor move touches only the spans between the old and the new cursor", () => {
    const { paragraphs, tokens } = tokenizeScript(longScript(60, 12));
    expect(tokens.length).toBe(720);
    const { container, rerender } = render(<PrompterView paragraphs={paragraphs} cursor={500} look={TABLET_LOOK} />);
    expect(readIndexes(container)).toEqual([...Array(500).keys()]);

    const spans = Array.from(container.querySelectorAll(".pr-w"));
    const words = container.querySelector(".pr-text")!.firstElementChild;
    // Record every class change made on a span, changed or not.
    const lists = new Map(spans.map((s, i) => [s.classList, i]));
    const touched = new Set<number>();
    const proto = DOMTokenList.prototype as unknown as Record<string, (...a: unknown[]) => unknown>;
    const spies = ["toggle", "add", "remove", "replace"].map((m) => {
      const original = proto[m];
      return vi.spyOn(proto, m).mockImplementation(function (this: DOMTokenList, ...args: unknown[]) {
        if (lists.has(this)) touched.add(lists.get(this)!);
        return original.apply(this, args);
      });
    });
    rerender(<PrompterView paragraphs={paragraphs} cursor={10} look={TABLET_LOOK} />);
    for (const s of spies) s.mockRestore();
    expect([...touched].sort((a, b) => a - b)).toEqual([...Array(490).keys()].map((k) => k + 10));
    expect(readIndexes(container)).toEqual([...Array(10).keys()]);
    // The words themselves are not redrawn.
    expect(container.querySelector(".pr-text")!.firstElementChild).toBe(words);
    expect(Array.from(container.querySelectorAll(".pr-w"))).toEqual(spans);

    rerender(<PrompterView paragraphs={paragraphs} cursor={720} look={TABLET_LOOK} />);
    expect(readIndexes(container)).toHaveLength(720);
  });

  test("a new script clears every read mark before the new cursor is marked", () => {
    const a = tokenizeScript(longScript(3, 10)).paragraphs;
    const b = tokenizeScript(longScript(3, 10)).paragraphs; // same shape, new list
    const { container, rerender } = render(<PrompterView paragraphs={a} cursor={25} look={TABLET_LOOK} />);
    expect(readIndexes(container)).toHaveLength(25);
    rerender(<PrompterView paragraphs={b} cursor={4} look={TABLET_LOOK} />);
    expect(readIndexes(container)).toEqual([0, 1, 2, 3]);
  });

  test("an empty script draws no spans and never transforms", () => {
    const { container, rerender } = render(<PrompterView paragraphs={[]} cursor={0} look={TABLET_LOOK} />);
    rerender(<PrompterView paragraphs={[]} cursor={3} look={TABLET_LOOK} />);
    expect(container.querySelectorAll(".pr-w")).toHaveLength(0);
    expect((container.querySelector(".pr-text") as HTMLElement).style.transform).toBe("");
  });
});
