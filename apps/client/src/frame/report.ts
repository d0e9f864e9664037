// Central place for errors the page cannot show elsewhere.
export function reportError(error: unknown, source?: string): void {
  console.error(source ? `[${source}]` : "[error]", error);
}
