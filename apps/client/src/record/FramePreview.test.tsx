// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FramePreview, setPreviewWorkerForTests, type PreviewWorkerLike } from "./FramePreview";
import { drawnPreview } from "./previewPictures";
import type { PreviewWorkerIn, PreviewWorkerOut } from "./previewWorker";

class FakeWorker implements PreviewWorkerLike {
  onmessage: ((e: MessageEvent<PreviewWorkerOut>) => void) | null = null;
  got: PreviewWorkerIn[] = [];
  transferred: unknown[] = [];
  terminated = false;
  postMessage(m: PreviewWorkerIn, transfer: Transferable[] = []) {
    this.got.push(m);
    this.transferred.push(...transfer);
  }
  terminate() {
    this.terminated = true;
  }
  answer(m: PreviewWorkerOut) {
    act(() => this.onmessage?.({ data: m } as MessageEvent<PreviewWorkerOut>));
  }
}

function cameraStream() {
  const copy = { kind: "video", stopped: false, stop: () => (copy.stopped = true) };
  const track = { id: "cam-video", kind: "video", readyState: "live", clone: () => copy };
  const stream = { id: "cam", getVideoTracks: () => [track] } as unknown as MediaStream;
  return { stream, copy };
}

let workers: FakeWorker[] = [];
setPreviewWorkerForTests(() => {
  const w = new FakeWorker();
  workers.push(w);
  return w;
});

afterEach(() => {
  cleanup();
  workers = [];
  vi.restoreAllMocks();
});

describe("the drawn preview", () => {
  it("hands the worker a copy of the camera, and on leaving asks it to stop before ending it", () => {
    const { stream, copy } = cameraStream();
    const view = render(<FramePreview stream={stream} className="p" fallback={<video className="fallback" />} />);
    expect(view.container.querySelector("canvas.p")).not.toBeNull();
    const [w] = workers;
    expect(w.got[0]).toMatchObject({ type: "start", track: copy });
    expect(w.transferred).toEqual([copy]);
    view.unmount();
    expect(w.got.at(-1)).toEqual({ type: "stop" });
    // Ended once its track is stopped, not before.
    expect(w.terminated).toBe(false);
    w.answer({ type: "stopped" });
    expect(w.terminated).toBe(true);
  });

  it("stands for the camera only once it shows a picture, and no longer once it is gone", () => {
    // jsdom draws nothing; the picture's size still lands on the canvas.
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const { stream } = cameraStream();
    const view = render(<FramePreview stream={stream} className="p" fallback={<video className="fallback" />} />);
    const [w] = workers;
    // Reading, but nothing drawn yet: a thumbnail taken now would be a blank canvas.
    w.answer({ type: "reading", ok: true });
    expect(drawnPreview(stream)).toBeNull();
    w.answer({ type: "picture", width: 4, height: 2, pixels: new Uint8ClampedArray(4 * 2 * 4).buffer });
    const canvas = view.container.querySelector("canvas.p") as HTMLCanvasElement;
    expect(drawnPreview(stream)).toBe(canvas);
    expect([canvas.width, canvas.height]).toEqual([4, 2]);
    view.unmount();
    expect(drawnPreview(stream)).toBeNull();
  });

  it("shows the fallback where the worker can't read the camera", () => {
    const { stream } = cameraStream();
    const view = render(<FramePreview stream={stream} className="p" fallback={<video className="fallback" />} />);
    workers[0].answer({ type: "reading", ok: false });
    expect(workers[0].terminated).toBe(true);
    expect(view.container.querySelector("video.fallback")).not.toBeNull();
    expect(view.container.querySelector("canvas")).toBeNull();
    expect(workers).toHaveLength(1);
  });
});
