import type { DeviceKind } from "../link/device";

const SIZES = {
  phone: { sm: [10, 15], md: [11, 17] },
  tablet: { sm: [18, 13], md: [22, 16] },
} as const;

/** Outline of a phone or a tablet in the current text colour. */
export function DeviceGlyph({ kind, size = "sm" }: { kind: DeviceKind; size?: "sm" | "md" }) {
  const k = kind === "phone" ? "phone" : "tablet";
  const [width, height] = SIZES[k][size];
  return <span className={"dk-glyph glyph-" + k} style={{ width, height }} aria-hidden="true" />;
}
