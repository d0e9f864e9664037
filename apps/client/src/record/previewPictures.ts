// The camera pictures the window's drawn previews hold, by camera track: a take's thumbnail is
// made from one, so no second reader of the camera is started for it.
const drawn = new Map<string, HTMLCanvasElement>();

/** `canvas` now shows a picture of the camera track `trackId`. */
export function notePreview(trackId: string, canvas: HTMLCanvasElement): void {
  drawn.set(trackId, canvas);
}

export function forgetPreview(trackId: string, canvas: HTMLCanvasElement): void {
  if (drawn.get(trackId) === canvas) drawn.delete(trackId);
}

/** The canvas that shows a picture of the stream's camera, if one does. */
export function drawnPreview(stream: MediaStream): HTMLCanvasElement | null {
  const track = stream.getVideoTracks()[0];
  return (track && drawn.get(track.id)) ?? null;
}

/** A JPEG `width` wide of the latest preview picture of the stream's camera, or null. */
export async function previewSnapshot(stream: MediaStream, width: number): Promise<Blob | null> {
  const from = drawnPreview(stream);
  if (!from || from.width < 2 || from.height < 2) return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = Math.round((width * from.height) / from.width);
  const g = canvas.getContext("2d");
  if (!g) return null;
  g.drawImage(from, 0, 0, canvas.width, canvas.height);
  return new Promise<Blob | null>((ok) => canvas.toBlob((b) => ok(b), "image/jpeg", 0.7));
}
