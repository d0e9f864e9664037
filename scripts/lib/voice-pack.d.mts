// Types of the voice pack fetcher, for the tests that drive it.
export declare const PACK_FILES: string[];
export declare const PART_SIZE: number;
export declare function parseSizes(text: string): Record<string, number>;
export interface FetchOptions {
  url: string;
  sha256: string;
  sizes: Record<string, number>;
  id: string;
  packs: string;
  cache: string;
  partSize?: number;
  connectTimeout?: number;
}
export type FetchResult =
  | { status: "present" }
  | { status: "installed"; totalBytes: number }
  | { status: "skipped"; reason: string };
export declare function fetchVoicePack(o: FetchOptions): Promise<FetchResult>;
