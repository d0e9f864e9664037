// Keeps keyboard focus inside an open modal (Tab and Shift+Tab wrap) and gives it back
// to the control that opened the modal when it closes. Every modal uses this one hook.
import { useLayoutEffect, useRef, type RefObject } from "react";

const CANDIDATES =
  'a[href], area[href], button, input, select, textarea, iframe, summary, [contenteditable=""], [contenteditable="true"], [tabindex]';

/** The elements of `root` that Tab visits, in document order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  const out: HTMLElement[] = [];
  const radios = new Map<string, HTMLInputElement>();
  for (const el of root.querySelectorAll<HTMLElement>(CANDIDATES)) {
    if (el.tabIndex < 0) continue;
    if ((el as HTMLInputElement).disabled) continue;
    if (el instanceof HTMLInputElement && el.type === "hidden") continue;
    if (el.closest("[hidden], [inert]")) continue;
    if (el.getClientRects().length === 0) continue;
    // A radio group is one stop: its checked button, else its first.
    if (el instanceof HTMLInputElement && el.type === "radio" && el.name) {
      const seen = radios.get(el.name);
      if (seen) {
        if (el.checked && !seen.checked) out[out.indexOf(seen)] = el;
        if (el.checked) radios.set(el.name, el);
        continue;
      }
      radios.set(el.name, el);
    }
    out.push(el);
  }
  return out;
}

// Open traps, innermost last: only the innermost one acts.
const open: HTMLElement[] = [];

function focusInside(root: HTMLElement, last = false) {
  const list = tabbables(root);
  const target = list.length ? list[last ? list.length - 1 : 0] : root;
  if (target === root && root.tabIndex < 0 && !root.hasAttribute("tabindex")) root.tabIndex = -1;
  target.focus({ preventScroll: true });
}

/** The focus trap of the modal whose outermost element is `ref`, while `active`. */
export function useFocusTrap(ref: RefObject<HTMLElement | null>, active = true): void {
  // Taken while the modal renders open, before any field inside it takes the focus.
  const openerRef = useRef<Element | null>(null);
  const wasActive = useRef(false);
  if (active && !wasActive.current && typeof document !== "undefined") openerRef.current = document.activeElement;
  wasActive.current = active;

  useLayoutEffect(() => {
    const root = ref.current;
    if (!active || !root) return;
    const opener = openerRef.current;
    open.push(root);
    const innermost = () => open[open.length - 1] === root;
    if (!root.contains(document.activeElement)) focusInside(root);

    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || e.defaultPrevented || !innermost()) return;
      const list = tabbables(root);
      const now = document.activeElement;
      e.preventDefault();
      if (list.length === 0) {
        focusInside(root);
        return;
      }
      const at = now instanceof HTMLElement ? list.indexOf(now) : -1;
      let next: number;
      if (at >= 0) {
        next = (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
      } else if (now && now !== root && root.contains(now)) {
        // Focus on something Tab skips (tabindex -1): go on from its place in the document.
        const follows = (el: HTMLElement) => (now.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
        if (e.shiftKey) {
          const before = list.filter((el) => !follows(el));
          next = before.length ? list.indexOf(before[before.length - 1]) : list.length - 1;
        } else {
          const after = list.findIndex(follows);
          next = after >= 0 ? after : 0;
        }
      } else {
        next = e.shiftKey ? list.length - 1 : 0;
      }
      list[next].focus();
    };
    const onFocusIn = (e: FocusEvent) => {
      if (!innermost()) return;
      const target = e.target as Node | null;
      if (!target || root.contains(target)) return;
      // A modal opening over this one focuses its own field before its trap is registered.
      const other = target instanceof Element ? target.closest<HTMLElement>('[aria-modal="true"]') : null;
      if (other && !open.includes(other) && (root.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0) return;
      focusInside(root);
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn, true);
      const i = open.lastIndexOf(root);
      if (i >= 0) open.splice(i, 1);
      const now = document.activeElement;
      const lost = !now || now === document.body || root.contains(now);
      if (lost && opener instanceof HTMLElement && opener.isConnected && opener !== document.body) {
        opener.focus({ preventScroll: true });
      }
    };
  }, [ref, active]);
}
