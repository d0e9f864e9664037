import { describe, expect, test } from "vitest";
import { releasingWrites, WRITE_QUEUE_BYTES } from "./target";

/** A file stream whose writes finish only when the test lets them. */
function slowFile() {
  const pending: (() => void)[] = [];
  const written: number[] = [];
  const file = {
    getWriter: () => ({
      write: (chunk: { data: Uint8Array; position: number }) =>
        new Promise<void>((resolve) =>
          pending.push(() => {
            written.push(chunk.position);
            resolve();
          }),
        ),
      close: async () => undefined,
      abort: async () => undefined,
    }),
  } as unknown as FileSystemWritableFileStream;
  return { file, pending, written };
}

const chunk = (position: number, size: number) => ({ type: "write" as const, data: new Uint8Array(size), position });

describe("releasingWrites", () => {
  test("the muxer can go on while megabytes wait for a slow file, then waits until the file takes them", async () => {
    const { file, pending, written } = slowFile();
    const writer = releasingWrites(file).stream.getWriter();
    const MB = 1 << 20;
    const full = WRITE_QUEUE_BYTES / MB;
    expect(full).toBeGreaterThanOrEqual(8);
    const chunks = Array.from({ length: full + 1 }, (_, k) => chunk(k * MB, MB));
    for (const c of chunks.slice(0, full - 1)) void writer.write(c);
    // Room for more while one megabyte short of the bound, so the muxer doesn't wait.
    expect(writer.desiredSize).toBeGreaterThan(0);
    for (const c of chunks.slice(full - 1)) void writer.write(c);
    expect(writer.desiredSize).toBeLessThanOrEqual(0);
    let ready = false;
    void writer.ready.then(() => (ready = true));
    await Promise.resolve();
    expect(ready).toBe(false);
    // The file takes them in order.
    while (written.length < chunks.length) {
      await new Promise((r) => setTimeout(r, 0));
      pending.shift()?.();
    }
    await writer.ready;
    expect(written).toEqual(chunks.map((c) => c.position));
  });
});
