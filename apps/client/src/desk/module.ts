// The desk's frame and library, loaded together when /app is first opened (the
// editor and the live view come on their own).
export { DeskShell } from "./DeskShell";
export { LibraryPage } from "./LibraryPage";
