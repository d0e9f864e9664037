// The script record every part of the program shares, and the names of the two lists
// that hold scripts; the library and its database both take them from here.

export interface Script {
  id: string;
  title: string;
  folder: string;
  tags: string[];
  body: string;
  createdAt: number;
  updatedAt: number;
  version?: number;
  /** The `updatedAt` of the copy the server last had from this device or gave it: a later one is owed to it. */
  serverUpdatedAt?: number;
}

/** Which list: the desk's library or the reader's own list. */
export type ScriptList = "desk" | "reader";
