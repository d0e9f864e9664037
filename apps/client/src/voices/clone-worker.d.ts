// Types of the cloning worker's request handler.
export interface CloneHandlerParts {
  importLibrary(): Promise<unknown>;
  gpu(): { requestAdapter(): Promise<{ features: { has(name: string): boolean } } | null> } | undefined;
  post(message: unknown, transfer?: Transferable[]): void;
}

export function createCloneHandler(parts: CloneHandlerParts): (request: unknown) => Promise<void>;
