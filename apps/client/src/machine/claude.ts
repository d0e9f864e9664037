// The connection to the Anthropic Messages API with the user's own key: the client,
// the key check, error sentences, the research loop and the streamed writing request.
import Anthropic, {
  APIConnectionError,
  APIError,
  APIUserAbortError,
  AuthenticationError,
  BadRequestError,
  PermissionDeniedError,
  RateLimitError,
} from "@anthropic-ai/sdk";
import type { BetaContentBlock, BetaMessage, BetaMessageParam } from "@anthropic-ai/sdk/resources/beta/messages/messages";
import { anthropicBase, messageBase, RESEARCH_ROUNDS, webSearchTool, type SaveTool } from "./claudeSettings";

export const STOPPED = "Stopped.";
export const RESEARCH_REFUSED = "Claude declined this research. Try describing what to look for in different words.";
export const RESEARCH_TOO_LONG = "The research ran too long to finish. Try something narrower.";
export const RESEARCH_UNFINISHED = "The research didn’t finish. Try again.";

/** A new client for one request, allowed to run in the page; it retries nothing. */
export function claudeClient(key: string): Anthropic {
  return new Anthropic({
    apiKey: key,
    baseURL: anthropicBase(),
    dangerouslyAllowBrowser: true,
    maxRetries: 0,
    // Nothing of the request (its key included) goes to a log.
    logLevel: "off",
    webhookKey: null,
  });
}

/** Fails unless the API accepts the key. */
export async function checkClaudeKey(key: string, signal?: AbortSignal): Promise<void> {
  await claudeClient(key).models.list({ limit: 1 }, { signal });
}

function isAbort(error: unknown): boolean {
  return (
    error instanceof APIUserAbortError ||
    (error instanceof Error && error.name === "AbortError") ||
    (typeof DOMException !== "undefined" && error instanceof DOMException && error.name === "AbortError")
  );
}

/** The API's own message of a failed request, without the status the library puts in front. */
function apiMessage(error: APIError): string {
  const body = error.error as { error?: { message?: unknown }; message?: unknown } | undefined;
  const inner = body?.error?.message ?? body?.message;
  if (typeof inner === "string" && inner.trim()) return inner.trim();
  return error.message.replace(/^\d{3}\s+/, "").trim();
}

/** One sentence for the user for any failure of a request. */
export function claudeErrorText(error: unknown): string {
  if (isAbort(error)) return STOPPED;
  if (error instanceof APIError) {
    if (error instanceof AuthenticationError || error.status === 401) {
      return "That Claude key wasn’t accepted. Check it in “Your Claude key” and try again.";
    }
    if (error instanceof PermissionDeniedError || error.status === 403) {
      return "Your Claude key isn’t allowed to do this. Check its permissions in the Anthropic Console.";
    }
    if (error instanceof RateLimitError || error.status === 429) {
      return "Anthropic is limiting requests on your key right now. Wait a minute and try again.";
    }
    if (error instanceof BadRequestError || error.status === 400) {
      const message = apiMessage(error);
      if (/credit|billing/i.test(message)) {
        return "Your Anthropic account is out of credit. Top it up in the Anthropic Console, then try again.";
      }
      return "Anthropic didn’t accept the request: " + message;
    }
    if (error instanceof APIConnectionError) {
      return "Couldn’t reach Anthropic. Check your internet connection and try again.";
    }
    return `Anthropic had a problem (${error.status ?? "no status"}). Try again in a moment.`;
  }
  if (error instanceof Error && error.message) return error.message;
  return "Something went wrong.";
}

// ---- research loop -----------------------------------------------------------

export interface ResearchRequest {
  key: string;
  system: string;
  prompt: string;
  tool: SaveTool;
  searchLimit: number;
  onStatus?: (text: string) => void;
  signal?: AbortSignal;
}

export interface ResearchResult {
  /** The save tool's input exactly as the model gave it; the caller cleans it. */
  input: unknown;
  /** Every page address the searches returned or the answer cited. */
  searched: Set<string>;
}

function blockStatus(block: BetaContentBlock): string | null {
  if (block.type === "server_tool_use" && block.name === "web_search") {
    const query = (block.input as { query?: unknown } | null)?.query;
    return typeof query === "string" ? "Searching: " + query : null;
  }
  if (block.type === "web_search_tool_result" && Array.isArray(block.content)) {
    const n = block.content.length;
    return `Reading ${n} ${n === 1 ? "page" : "pages"}…`;
  }
  if (block.type === "tool_use") return "Checking sources…";
  return null;
}

/** Adds the addresses of an answer's search results and of its citations of them. */
export function collectSearched(content: readonly BetaContentBlock[], into: Set<string>): void {
  for (const block of content) {
    if (block.type === "web_search_tool_result" && Array.isArray(block.content)) {
      for (const result of block.content) {
        const url = (result as { url?: unknown }).url;
        if (typeof url === "string" && url) into.add(url);
      }
    } else if (block.type === "text" && Array.isArray(block.citations)) {
      for (const citation of block.citations) {
        const url = (citation as { type?: string; url?: unknown }).url;
        if (citation.type === "web_search_result_location" && typeof url === "string" && url) into.add(url);
      }
    }
  }
}

// The answer goes back as plain data, free of the stream's bookkeeping.
function asAssistant(message: BetaMessage): BetaMessageParam {
  return { role: "assistant", content: JSON.parse(JSON.stringify(message.content)) };
}

/** Lets the model search and then hand back its findings through one call of the save tool. */
export async function runResearch(request: ResearchRequest): Promise<ResearchResult> {
  const { key, system, prompt, tool, searchLimit, onStatus, signal } = request;
  const messages: BetaMessageParam[] = [{ role: "user", content: prompt }];
  const searched = new Set<string>();
  let nudged = false;
  for (let round = 0; round < RESEARCH_ROUNDS; round++) {
    const stream = claudeClient(key).beta.messages.stream(
      {
        ...messageBase(),
        system,
        tools: [webSearchTool(searchLimit), tool],
        messages: [...messages],
      } as unknown as Parameters<Anthropic["beta"]["messages"]["stream"]>[0],
      { signal },
    );
    stream.on("contentBlock", (block) => {
      const status = blockStatus(block as BetaContentBlock);
      if (status) onStatus?.(status);
    });
    const message = (await stream.finalMessage()) as BetaMessage;
    collectSearched(message.content, searched);
    if (message.stop_reason === "refusal") throw new Error(RESEARCH_REFUSED);
    if (message.stop_reason === "max_tokens") throw new Error(RESEARCH_TOO_LONG);
    if (message.stop_reason === "pause_turn") {
      messages.push(asAssistant(message));
      continue;
    }
    const call = message.content.find((b) => b.type === "tool_use" && b.name === tool.name);
    if (call && call.type === "tool_use") return { input: call.input, searched };
    if (nudged) break;
    nudged = true;
    messages.push(asAssistant(message), {
      role: "user",
      content: `Call ${tool.name} now with what you verified (empty lists if nothing checked out).`,
    });
  }
  throw new Error(RESEARCH_UNFINISHED);
}

// ---- writing -----------------------------------------------------------------

export interface WritingRequest {
  key: string;
  system: string;
  messages: BetaMessageParam[];
  /** Receives the text of the current text block so far, on every streamed piece. */
  onText?: (text: string) => void;
  signal?: AbortSignal;
}

/** A streamed message without tools; gives the final message. */
export async function streamWriting(request: WritingRequest): Promise<BetaMessage> {
  const stream = claudeClient(request.key).beta.messages.stream(
    {
      ...messageBase(),
      system: request.system,
      messages: request.messages,
    } as unknown as Parameters<Anthropic["beta"]["messages"]["stream"]>[0],
    { signal: request.signal },
  );
  stream.on("text", (_delta, snapshot) => request.onText?.(snapshot));
  return (await stream.finalMessage()) as BetaMessage;
}

/** The text blocks of an answer, joined. */
export function answerText(message: BetaMessage): string {
  return message.content
    .filter((b) => b.type === "text")
    .map((b) => (b as { text: string }).text)
    .join("");
}
