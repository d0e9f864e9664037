// A TCP proxy owned by the soak: it can cut the open connections of one device
// and refuse its new ones for a while, as a dropped Wi-Fi would.
import { connect, createServer, type Socket } from "node:net";

export interface CuttingProxy {
  origin: string;
  /** Drops every open connection whose request names `match`. */
  cut(match: string): void;
  /** Refuses new connections whose request names `match` (null: none). */
  refuse(match: string | null): void;
  close(): Promise<void>;
}

export async function startCuttingProxy(target: string): Promise<CuttingProxy> {
  const { hostname, port } = new URL(target);
  const open = new Set<{ head: string; a: Socket; b: Socket }>();
  let refused: string | null = null;
  const server = createServer((client) => {
    client.on("error", () => {});
    client.once("data", (first: Buffer) => {
      const head = first.toString("latin1", 0, Math.min(first.length, 4096));
      if (refused && head.includes(refused)) {
        client.destroy();
        return;
      }
      client.pause();
      const upstream = connect(Number(port), hostname, () => {
        upstream.write(first);
        client.pipe(upstream);
        upstream.pipe(client);
        client.resume();
      });
      const entry = { head, a: client, b: upstream };
      open.add(entry);
      const drop = () => {
        client.destroy();
        upstream.destroy();
        open.delete(entry);
      };
      upstream.on("error", drop);
      upstream.on("close", drop);
      client.on("close", drop);
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address() as { port: number };
  return {
    origin: `http://127.0.0.1:${addr.port}`,
    cut(match) {
      for (const c of [...open]) if (c.head.includes(match)) (c.a.destroy(), c.b.destroy());
    },
    refuse(match) {
      refused = match;
    },
    close: () =>
      new Promise<void>((ok) => {
        for (const c of open) (c.a.destroy(), c.b.destroy());
        server.close(() => ok());
      }),
  };
}
