// The prompter's text: large lines on black, read words dimmed, the cursor's
// line held on the reading band at 34 % of the height. Cursor moves only touch
// the spans between the old and the new cursor and set one transform, so the
// view keeps up with many moves a second.

import { useLayoutEffect, useMemo, useRef, type CSSProperties, type ReactNode } from "react";
import type { ScriptToken } from "../lib/script";
import "./prompter-view.css";

export type FontId = "atkinson" | "dyslexic";

/** Sizes of one look, as CSS lengths ("46px"). */
export interface PrompterLook {
  fontSize: string;
  lineHeight: string;
  paraGap: string;
  insetLeft: string;
  insetRight: string;
  arrowW: string;
  arrowH: string;
  fadeHeight: string;
  /** Opacity of the white band; 0.045 when absent. */
  bandAlpha?: number;
  /** Width of the text column in per cent of the view; 100 when absent. */
  widthPct?: number;
  font?: FontId;
}

export const DEFAULT_BAND_ALPHA = 0.045;

export const TABLET_LOOK: PrompterLook = Object.freeze({
  fontSize: "46px",
  lineHeight: "62px",
  paraGap: "24px",
  insetLeft: "110px",
  insetRight: "110px",
  arrowW: "18px",
  arrowH: "26px",
  fadeHeight: "120px",
});

export const PHONE_LOOK: PrompterLook = Object.freeze({
  fontSize: "30px",
  lineHeight: "42px",
  paraGap: "18px",
  insetLeft: "28px",
  insetRight: "24px",
  arrowW: "13px",
  arrowH: "18px",
  fadeHeight: "150px",
  bandAlpha: 0.05,
});

export const DESK_MIRROR_LOOK: PrompterLook = Object.freeze({
  fontSize: "30px",
  lineHeight: "42px",
  paraGap: "16px",
  insetLeft: "70px",
  insetRight: "70px",
  arrowW: "13px",
  arrowH: "18px",
  fadeHeight: "70px",
  bandAlpha: 0.05,
});

/** The phone or tablet look scaled to a text size in px. */
export function prompterLook(isPhone: boolean, size: number, widthPct?: number, font?: FontId): PrompterLook {
  const base = isPhone ? PHONE_LOOK : TABLET_LOOK;
  const lh = isPhone ? 42 / 30 : 62 / 46;
  const gap = isPhone ? 18 / 30 : 24 / 46;
  return {
    ...base,
    fontSize: `${size}px`,
    lineHeight: `${Math.round(size * lh)}px`,
    paraGap: `${Math.round(size * gap)}px`,
    widthPct,
    font,
  };
}

export interface PrompterViewProps {
  paragraphs: ScriptToken[][];
  cursor: number;
  look: PrompterLook;
  mirror?: boolean;
  flip?: boolean;
  textOpacity?: number;
  showGuide?: boolean;
  showFade?: boolean;
  className?: string;
  children?: ReactNode;
  onTap?: () => void;
}

const READ = "pr-s";

export function PrompterView({
  paragraphs,
  cursor,
  look,
  mirror = false,
  flip = false,
  textOpacity = 1,
  showGuide = true,
  showFade = true,
  className,
  children,
  onTap,
}: PrompterViewProps) {
  const textRef = useRef<HTMLDivElement>(null);
  const marked = useRef(0);
  const markedParas = useRef<ScriptToken[][] | null>(null);
  const shown = useRef(false);
  const cursorRef = useRef(cursor);
  cursorRef.current = cursor;
  // Bumped on every scroll input change, so a late fonts callback can tell it is stale.
  const generation = useRef(0);

  const tokenCount = useMemo(() => paragraphs.reduce((n, p) => n + p.length, 0), [paragraphs]);

  // Redrawn only when the paragraph list itself changes.
  const words = useMemo(
    () =>
      paragraphs.map((para, pi) => (
        <div className="pr-para" key={pi}>
          {para.map((tok, ti) => (
            <span key={ti} className={tok.isDir ? "pr-w pr-d" : "pr-w"}>
              {tok.text + " "}
            </span>
          ))}
        </div>
      )),
    [paragraphs],
  );

  const scroll = () => {
    const text = textRef.current;
    if (!text) return;
    const spans = text.getElementsByClassName("pr-w");
    const n = spans.length;
    if (n === 0) return;
    let L = parseFloat(getComputedStyle(text).lineHeight);
    if (!Number.isFinite(L)) L = 1;
    const c = cursorRef.current;
    const span = spans[Math.min(c, n - 1)] as HTMLElement;
    const para = span.parentElement as HTMLElement;
    const line = Math.round((span.offsetTop - para.offsetTop) / L);
    let y = para.offsetTop + line * L;
    if (c >= n) y += L; // rest one line past the end
    const transform = `translate3d(0, ${-y}px, 0)`;
    if (!shown.current) {
      // The first position must not slide in from the top.
      const before = text.style.transition;
      text.style.transition = "none";
      text.style.transform = transform;
      void text.offsetHeight;
      text.style.transition = before;
      shown.current = true;
    } else {
      text.style.transform = transform;
    }
  };

  // Mark read words, then scroll.
  useLayoutEffect(() => {
    const text = textRef.current;
    if (!text) return;
    const spans = text.getElementsByClassName("pr-w");
    if (markedParas.current !== paragraphs) {
      for (const el of Array.from(text.getElementsByClassName(READ))) el.classList.remove(READ);
      marked.current = 0;
      markedParas.current = paragraphs;
    }
    const from = Math.min(marked.current, cursor);
    const to = Math.min(Math.max(marked.current, cursor), spans.length);
    for (let k = from; k < to; k++) spans[k].classList.toggle(READ, k < cursor);
    marked.current = cursor;
  }, [paragraphs, cursor]);

  useLayoutEffect(() => {
    generation.current++;
    scroll();
  }, [cursor, paragraphs, tokenCount, look.fontSize, look.lineHeight, look.font, look.widthPct]);

  useLayoutEffect(() => {
    const text = textRef.current;
    if (!text) return;
    let alive = true;
    let ro: ResizeObserver | undefined;
    if (typeof ResizeObserver === "function") {
      ro = new ResizeObserver(() => scroll());
      ro.observe(text);
    }
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    if (fonts?.ready) {
      const at = generation.current;
      fonts.ready.then(() => {
        if (alive && at === generation.current) scroll();
      });
    }
    return () => {
      alive = false;
      ro?.disconnect();
    };
  }, []);

  const rootStyle = {
    "--pr-size": look.fontSize,
    "--pr-lh": look.lineHeight,
    "--pr-gap": look.paraGap,
    "--pr-il": look.insetLeft,
    "--pr-ir": look.insetRight,
    "--pr-aw": look.arrowW,
    "--pr-ah": look.arrowH,
    "--pr-fade": look.fadeHeight,
    "--pr-w": `${look.widthPct ?? 100}%`,
    "--pr-band": `rgba(255,255,255,${look.bandAlpha ?? DEFAULT_BAND_ALPHA})`,
  } as CSSProperties;

  return (
    <div className={className ? `pr ${className}` : "pr"} style={rootStyle} onClick={onTap ? () => onTap() : undefined}>
      <div className="pr-flip" style={{ transform: `scale(${mirror ? -1 : 1}, ${flip ? -1 : 1})` }}>
        {showGuide && (
          <>
            <div className="pr-band" />
            <div className="pr-arrow" />
          </>
        )}
        <div className="pr-col">
          <div
            ref={textRef}
            className={look.font === "dyslexic" ? "pr-text pr-dys" : "pr-text"}
            style={{ opacity: textOpacity }}
          >
            {words}
          </div>
        </div>
        {showFade && <div className="pr-fade" />}
        {children}
      </div>
    </div>
  );
}
