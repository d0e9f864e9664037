// Tooltips of the Studio's pages drawn by the page itself, so a tooltip goes with its page.
import { useEffect, useRef, useState } from "react";
import "./tips.css";

interface Shown {
  text: string;
  left: number;
  top: number;
  above: boolean;
}

const GAP_PX = 8;
const SHOW_AFTER_MS = 400;

/**
 * Shows the `title` of whatever the pointer rests on (or the keyboard focuses) inside the
 * element around it as the page's own tooltip. The window's native tooltip is kept off by
 * holding the text aside while it shows: a native one can outlive the page that asked for it
 * and sit over the next page after a navigation.
 */
export function StudioTips() {
  const anchor = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState<Shown | null>(null);

  useEffect(() => {
    const root = anchor.current?.parentElement;
    if (!root) return;
    let owner: HTMLElement | null = null;
    let text = "";
    let timer = 0;
    const hide = () => {
      clearTimeout(timer);
      if (owner?.isConnected && owner.getAttribute("title") === null) owner.setAttribute("title", text);
      owner?.removeAttribute("aria-description");
      owner = null;
      setShown(null);
    };
    const show = (el: HTMLElement, wait: number) => {
      if (el === owner) return;
      hide();
      text = el.getAttribute("title") ?? "";
      if (!text) return;
      owner = el;
      el.removeAttribute("title");
      el.setAttribute("aria-description", text);
      timer = window.setTimeout(() => {
        const r = el.getBoundingClientRect();
        const above = r.bottom + GAP_PX + 40 > window.innerHeight;
        const left = Math.max(GAP_PX, Math.min(r.left, window.innerWidth - 320));
        setShown({ text, left, top: above ? r.top - GAP_PX : r.bottom + GAP_PX, above });
      }, wait);
    };
    const titled = (t: EventTarget | null) => {
      const el = t instanceof Element ? t.closest<HTMLElement>("[title]") : null;
      return el && el !== root && root.contains(el) ? el : null;
    };
    const over = (e: Event) => {
      const el = titled(e.target);
      // Focus by the keyboard shows at once; focus that comes with a press doesn't show.
      if (!el || (e.type === "focusin" && !el.matches(":focus-visible"))) return;
      show(el, e.type === "focusin" ? 0 : SHOW_AFTER_MS);
    };
    const out = (e: PointerEvent | FocusEvent) => {
      if (owner && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) hide();
    };
    root.addEventListener("pointerover", over);
    root.addEventListener("pointerout", out);
    root.addEventListener("focusin", over);
    root.addEventListener("focusout", out);
    // A press acts on the element (it may leave the page): the tip has said its piece.
    root.addEventListener("pointerdown", hide);
    window.addEventListener("scroll", hide, true);
    return () => {
      root.removeEventListener("pointerover", over);
      root.removeEventListener("pointerout", out);
      root.removeEventListener("focusin", over);
      root.removeEventListener("focusout", out);
      root.removeEventListener("pointerdown", hide);
      window.removeEventListener("scroll", hide, true);
      hide();
    };
  }, []);

  return (
    <span ref={anchor} className="st-tips">
      {shown && (
        <span
          role="tooltip"
          className={shown.above ? "st-tip above" : "st-tip"}
          style={{ left: shown.left, top: shown.top }}
        >
          {shown.text}
        </span>
      )}
    </span>
  );
}
