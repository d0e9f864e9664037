// The media bank: playable elements for the Studio's files, shared by the editor and
// its preview, each file loaded once and released together when the screen closes.
import { releaseMedia } from "../lib/releaseMedia";
import { getStudioFile, type StoredFile } from "../record/studioDb";

export type BankKind = "video" | "audio" | "image";

export interface BankItem {
  url: string;
  el: HTMLVideoElement | HTMLAudioElement | HTMLImageElement;
}

type ReadFile = (id: string) => Promise<StoredFile | undefined>;

export class MediaBank {
  readonly items = new Map<string, BankItem>();
  readonly loads = new Map<string, Promise<BankItem | null>>();
  /** Ids whose load found no file; a later store change may have brought it. */
  private readonly missing = new Set<string>();
  private generation = 0;

  constructor(private readonly readFile: ReadFile = getStudioFile) {}

  get(id: string): BankItem | null {
    return this.items.get(id) ?? null;
  }

  load(id: string, kind: BankKind, muted = false): Promise<BankItem | null> {
    const have = this.items.get(id);
    if (have) return Promise.resolve(have);
    const inFlight = this.loads.get(id);
    if (inFlight) return inFlight;
    const pending = this.make(id, kind, muted);
    // Kept even when it ends in none, so a missing file isn't asked for again.
    this.loads.set(id, pending);
    return pending;
  }

  private async make(id: string, kind: BankKind, muted: boolean): Promise<BankItem | null> {
    const generation = this.generation;
    let file: StoredFile | undefined;
    try {
      file = await this.readFile(id);
    } catch {
      if (generation === this.generation) this.missing.add(id);
      return null;
    }
    // Disposed while the file was being read: nothing to keep.
    if (generation !== this.generation) return null;
    if (!file) {
      this.missing.add(id);
      return null;
    }
    const url = URL.createObjectURL(file.blob);
    let el: BankItem["el"];
    if (kind === "image") {
      const img = document.createElement("img");
      img.src = url;
      el = img;
    } else {
      const media = document.createElement(kind);
      media.preload = "auto";
      media.muted = muted;
      if (media instanceof HTMLVideoElement) media.playsInline = true;
      media.src = url;
      el = media;
    }
    const item = { url, el };
    this.items.set(id, item);
    return item;
  }

  /** Lets files that weren't there at the last try be loaded again. */
  forgetMissing(): void {
    for (const id of this.missing) this.loads.delete(id);
    this.missing.clear();
  }

  dispose(): void {
    for (const { url, el } of this.items.values()) {
      if (!(el instanceof HTMLImageElement)) releaseMedia(el);
      URL.revokeObjectURL(url);
    }
    this.items.clear();
    this.loads.clear();
    this.missing.clear();
    this.generation++;
  }
}
