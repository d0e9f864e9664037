// Moves a crew camera's video to the hub over a peer-to-peer data channel: one
// page is the camera's sender, the hub's receiver, or both; signals go to the right end.

import type { Crew } from "./crew";
import { CrewReceiver, type RunScript } from "./crewTransferReceiver";
import { CrewSender } from "./crewTransferSender";
import { isObj, type TransferContext, type TransferDeps, type TransferStep } from "./crewTransferWire";
import type { Take } from "../studioDb";

export * from "./crewTransferWire";
export { sliceAt } from "./crewTransferSender";

export class CrewTransfer {
  private readonly sender: CrewSender;
  private readonly receiver: CrewReceiver;
  private signalChains = new Map<string, Promise<void>>();
  /** Told of each step of a transfer as it happens, for timing (benchmarks). */
  onStep: ((step: TransferStep) => void) | null = null;

  constructor(crew: Crew, deps: TransferDeps) {
    const ctx: TransferContext = {
      crew,
      deps,
      step: (step) => this.onStep?.(step),
      signal: (to, signal) => crew.deps?.send({ type: "crew-rtc", to, signal }),
    };
    this.sender = new CrewSender(ctx);
    this.receiver = new CrewReceiver(ctx);
    crew.onDismiss = (arrivals) => this.receiver.dismissed(arrivals);
    crew.onDrawArrivals = () => this.receiver.drawArrivals();
    crew.onPeerCommand = (to, cmd) => this.receiver.command(to, cmd);
  }

  start(take: Take): void {
    this.sender.start(take);
  }

  chunk(blob: Blob): void {
    this.sender.chunk(blob);
  }

  finishTakeSend(take: Take): void {
    this.sender.finishTakeSend(take);
  }

  /** Queues the takes this device owes its current hub. */
  sendOwed(): void {
    this.sender.sendOwed();
  }

  /** The take being sent ended unsaved: what was filmed goes as it is. */
  endTakeSend(): void {
    this.sender.endTakeSend();
  }

  /** The outgoing transfer's progress, for tests and benchmarks. */
  outgoing(): ReturnType<CrewSender["outgoing"]> {
    return this.sender.outgoing();
  }

  /** Bytes of received video the hub holds in memory, for tests and benchmarks. */
  heldInPage(): number {
    return this.receiver.heldInPage();
  }

  /** Each sender's signals are handled strictly one after another. */
  handleSignal(from: string, signal: unknown): Promise<void> {
    const prev = this.signalChains.get(from) ?? Promise.resolve();
    const next = prev.then(() => this.applySignal(from, signal)).catch(() => {});
    this.signalChains.set(from, next);
    return next;
  }

  private async applySignal(from: string, raw: unknown): Promise<void> {
    if (!isObj(raw)) return;
    // The hub of this device's own outgoing transfer answers that connection.
    if (this.sender.isHub(from)) return this.sender.applySignal(raw);
    return this.receiver.applySignal(from, raw);
  }

  /** Closes the hub's connection from one sender (the camera reconnects by itself). */
  dropPeer(from: string): void {
    this.receiver.dropPeer(from);
  }

  attachArrivals(take: Take): void {
    this.receiver.attachArrivals(take);
  }

  /** The hub's prompter went live. */
  runStarted(): void {
    this.receiver.runStarted();
  }

  /** The hub's run ended. */
  runEnded(): void {
    this.receiver.runEnded();
  }

  /** The hub's latest run ended with no take of its own: its cameras' videos become takes of their own. */
  runWithoutTake(script: RunScript): void {
    this.receiver.runWithoutTake(script);
  }

  /** Resolves when no attach run is going on. */
  attachLoop(): Promise<void> {
    return this.receiver.attachLoop();
  }

  /** The page goes away (tests of a reload): connections and timers end, storage stays as it is. */
  unload(): void {
    this.sender.stop();
    this.receiver.unload();
    this.signalChains.clear();
  }

  stop(): void {
    this.sender.stop();
    this.receiver.stop();
    this.signalChains.clear();
  }
}
