// The exporter module, loaded on first use by the export dialog and the crew.
export { ExportCancelled, canExport, exportAudio, exportEdit } from "./exporter";
export type { ExportOptions, ExportResult } from "./exporter";
export { decodeAudio } from "./decode";
