import { afterEach, expect, test, vi } from "vitest";
import { styleAddress } from "./hub";
import { loadVoiceStyle, STYLE_DOWNLOAD_FAILED } from "./style";

afterEach(() => {
  vi.unstubAllGlobals();
});

test.each([
  ["af_heart", "https://hub.test/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/voices/af_heart.bin"],
  ["../../evil?x=1#y", "https://hub.test/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/voices/..%2F..%2Fevil%3Fx%3D1%23y.bin"],
])("style address of %j stays one path segment", (id, address) => {
  expect(styleAddress(id, "https://hub.test")).toBe(address);
});

test("a style load is shared while pending, and a failed one is tried again", async () => {
  const bytes = new Float32Array([0.25, -1, 3]);
  const answers: (() => Promise<Response>)[] = [
    async () => new Response("Entry not found", { status: 404 }),
    async () => {
      throw new TypeError("Failed to fetch");
    },
    async () => new Response(bytes.buffer.slice(0)),
  ];
  const fetchMock = vi.fn(() => answers.shift()!());
  vi.stubGlobal("fetch", fetchMock);
  vi.stubGlobal("caches", undefined);

  const [a, b] = [loadVoiceStyle("af_nicole"), loadVoiceStyle("af_nicole")];
  await expect(a).rejects.toThrow(STYLE_DOWNLOAD_FAILED);
  await expect(b).rejects.toThrow(STYLE_DOWNLOAD_FAILED);
  expect(fetchMock).toHaveBeenCalledTimes(1);
  // A download that fails without a response passes the network error through.
  await expect(loadVoiceStyle("af_nicole")).rejects.toThrow(new TypeError("Failed to fetch"));
  const style = await loadVoiceStyle("af_nicole");
  expect([...style]).toEqual([0.25, -1, 3]);
  expect(await loadVoiceStyle("af_nicole")).toBe(style);
  expect(fetchMock).toHaveBeenCalledTimes(3);
});
