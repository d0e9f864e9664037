// The part of the document reader that the importer uses.
declare module "mammoth" {
  export function extractRawText(input: { arrayBuffer?: ArrayBuffer; buffer?: Uint8Array }): Promise<{ value: string; messages: unknown[] }>;
}
