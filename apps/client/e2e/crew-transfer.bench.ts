// How fast a camera's video reaches the hub: a 50 MB take filmed on one Chromium
// context moves to a hub in another (signalled over the real relay) through the
// crew transfer, twice in a row by each of two roads (to a hub whose run left no take, which
// keeps it as a take of its own, and to a hub that recorded, which adds it to its take as an
// angle lined up by sound), beside bare data channels between the same two
// pages sending as many bytes: one connected afresh for each run, as a take is, one
// long-lived, one connected afresh whose receiving end also stores the bytes as the hub does,
// and one connected afresh that opens the connection as the camera does; then a backlog of five
// takes by each road beside a long-lived bare channel carrying as many bytes.
// Run (with apps/server built): npx vitest bench --run -c vitest.e2e.config.ts e2e/crew-transfer.bench.ts
// Not part of the test run. Prints each take's rate, the bare rates and the ratios,
// where the take's time went on each side (with CREW_BENCH_CPU=1 also each page's busiest
// functions), and the hub page's memory growth; fails when a take
// doesn't finish within 280 s or the hub grows 64 MB or more.
import { loadavg } from "node:os";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./harness";
import { call, crewId, crewPage, crewScript, serveCrewRelayPage, type CrewRelayPage } from "./fixtures/crewScenario";

const SIZE = Number(process.env.CREW_BENCH_BYTES ?? 50 * 1000 * 1000);
const SLICES = Math.max(1, Math.round(SIZE / 1e6));
const TAKE_LIMIT_MS = 280_000;
/** The camera video's length: 50 MB at 8 Mbit/s. */
const SECONDS = Number(process.env.CREW_BENCH_SECONDS ?? 50);
/** Where the camera's sound begins in the hub's (the fixture films it so). */
const SOUND_FROM = 1.5;
type Road = "take" | "angle";
const ROADS: Road[] = ["take", "angle"];
const ROAD_NAMES: Record<Road, string> = {
  take: "hub without a take: kept as a take",
  angle: "hub that recorded: added as an angle",
};
let crew: CrewRelayPage;
let browser: Browser;

beforeAll(async () => {
  crew = await serveCrewRelayPage("norvela-crew-bench-");
  browser = await launchBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await crew?.close();
});

async function until(check: () => Promise<boolean>, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function heap(page: Page, collect = false): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  if (collect) await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics").catch(async () => {
    await cdp.send("Performance.enable");
    return cdp.send("Performance.getMetrics");
  });
  await cdp.detach();
  return metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
}

const mbps = (bytes: number, ms: number) => bytes / 1e6 / (ms / 1000);

describe("crew transfer", () => {
  bench(
    `${SIZE / 1e6} MB camera video to the hub, twice`,
    async () => {
      const one = await browser.newContext();
      const two = await browser.newContext();
      try {
        const email = `bench${Date.now()}@example.com`;
        const hub = await crewPage(one, crew.served.origin, "hub-b", "Laptop");
        await call(hub, "signUp", "Bench", email, "correct horse 1");
        const cam = await crewPage(two, crew.served.origin, "cam-b", "Phone");
        await call(cam, "signIn", email, "correct horse 1");

        // Baselines: bare channels between the same two pages, same frames and window, run
        // beside each take so a change in the machine's load hits both. The first take makes a
        // new connection, and a young connection carries less than one that has already run for
        // a while, so one baseline connects afresh each run and counts from the offer; later takes
        // go on the connection the camera kept open since the last one, as the long-lived one does.
        const connectBare = async (name: string, store = false) => {
          const offer = await call(cam, "bareOffer", name);
          const answer = await call(hub, "bareAnswer", name, offer, store);
          await call(cam, "bareAccept", name, answer);
        };
        await connectBare("warm");
        // Each bare run also gives the longest time its hub received nothing: a new connection
        // pauses early on (0.4-1 s at a time), which is most of what it loses.
        // The third kind also stores what it receives as the hub does (1 MiB batches, in order),
        // and counts until the last batch is written, as the take's "ok" waits for its storing
        // (the take's "ok" also waits for the batches to be joined into one file: 0.3-0.4 s for 50 MB).
        const bareRun = async (
          name: string,
          fresh: boolean,
          store = false,
          opening = false,
        ): Promise<{ rate: number; pause: number; discarded: number }> => {
          // Read outside the timed part; a new connection starts from none.
          const discardedBefore = fresh ? 0 : await call<number>(cam, "bareDiscarded", name);
          const t0 = Date.now();
          if (fresh) await connectBare(name, store);
          const target = (await call<number>(hub, "bareReceived", name)) + SIZE;
          // Watched while it sends: the pauses come early on.
          const sending = call(cam, "bareSend", name, SIZE, opening);
          let got = -1;
          let since = Date.now();
          let pause = 0;
          await until(async () => {
            const now = await call<number>(hub, "bareReceived", name);
            if (now !== got) [got, since] = [now, Date.now()];
            pause = Math.max(pause, Date.now() - since);
            return now >= target;
          }, TAKE_LIMIT_MS);
          await sending;
          if (store && !(await call<boolean>(hub, "bareStored", name)))
            throw new Error("the bare channel's batches weren't stored");
          const rate = mbps(SIZE, Date.now() - t0);
          const discarded = (await call<number>(cam, "bareDiscarded", name)) - discardedBefore;
          if (fresh) await Promise.all([call(cam, "bareClose", name), call(hub, "bareClose", name)]);
          return { rate, pause, discarded };
        };
        const bare = async () => {
          const fresh = await bareRun("fresh", true);
          const warm = await bareRun("warm", false);
          const stored = await bareRun("stored", true, true);
          // The same sending as the camera's, with nothing stored: what the crew's own work costs.
          const opened = await bareRun("opened", true, false, true);
          return {
            opened: opened.rate,
            fresh: fresh.rate,
            warm: warm.rate,
            stored: stored.rate,
            freshPause: fresh.pause,
            warmPause: warm.pause,
            discarded: `new connection ${fresh.discarded}, opened as the camera opens it ${opened.discarded}, long-lived ${warm.discarded}`,
          };
        };

        // The hub's prompter ran without a take of its own (the video is kept as a take when it
        // arrives), or recorded one, saved with the sound the camera heard (the video becomes its angle).
        const hubRoad = (road: Road, takeId: string) =>
          road === "take" ? call(hub, "hubRun") : call(hub, "hubRecordedRun", takeId, SECONDS + 5, SIZE);
        // Lined up by sound after the "ok": kept first, by the clocks, then placed by the sound.
        const expectLinedUp = async (takeId: string, n: number) => {
          let angles: { offset: number; synced: string }[] = [];
          const linedUp = async () => {
            angles = await call<{ offset: number; synced: string }[]>(hub, "anglesOf", takeId);
            return angles.length === n && angles.every((a) => a.synced === "sound");
          };
          await until(linedUp, 30_000).catch(() => {});
          if (angles.length !== n || angles.some((a) => a.synced !== "sound" || Math.abs(a.offset + SOUND_FROM) > 0.01))
            throw new Error(`${takeId}'s angles weren't lined up by sound: ${JSON.stringify(angles)}`);
        };
        const camId = await crewId(cam);
        await until(async () => !!(await call<any>(hub, "state")).devices[camId], 20_000);
        await call(hub, "setRole", camId, "camera");
        await call(hub, "invite", crewScript);
        await until(async () => (await call<any>(cam, "state")).session?.camera === 2, 20_000);
        // A real video with sound, so the hub that records lines it up as it would a camera's.
        const video = await call<number>(cam, "prepare", SIZE, SLICES, SECONDS);
        console.log(`camera video: ${(video / 1e6).toFixed(1)} MB, ${SECONDS} s, with sound`);
        // The hub's prompter page repeats its phase every 2 s; that keeps the camera in its session.
        let hubLive = true;
        const phases = (async () => {
          while (hubLive) {
            await call(hub, "phase", "live");
            await new Promise((r) => setTimeout(r, 2000));
          }
        })();
        const before = await heap(hub, true);
        let peak = before;
        let bareBefore = await bare();
        // Each take goes by both roads in turn: to a hub whose run left no take of its own (kept
        // as a take), and to a hub that recorded (added to its take as an angle, lined up by sound).
        const runs = ["bench-take-1", "bench-take-2"].flatMap((id) =>
          ROADS.map((road) => ({ id: `${id}-${road}`, road })),
        );
        for (const { id, road } of runs) {
          let sampling = true;
          const sampler = (async () => {
            // Once a second, without forcing a collection mid-transfer.
            while (sampling) {
              peak = Math.max(peak, await heap(hub));
              await new Promise((r) => setTimeout(r, 1000));
            }
          })();
          const profs = process.env.CREW_BENCH_CPU
            ? await Promise.all(
                [hub, cam].map(async (p) => {
                  const c = await p.context().newCDPSession(p);
                  await c.send("Profiler.enable");
                  await c.send("Profiler.start");
                  return c;
                }),
              )
            : [];
          await hubRoad(road, `hub-${id}`);
          const marks = await Promise.race([
            call<{ ready: number; sent: number; ok: number }>(cam, "filmPrepared", id),
            new Promise<never>((_, fail) =>
              setTimeout(() => fail(new Error(`${id} didn't finish within ${TAKE_LIMIT_MS / 1000} s`)), TAKE_LIMIT_MS),
            ),
          ]).finally(() => (sampling = false));
          await sampler;
          // Each page's main thread: the functions it spent most time in, for finding where a take's time goes.
          for (const [i, c] of profs.entries()) {
            const { profile } = await c.send("Profiler.stop");
            const self = new Map<string, number>();
            const dt = (profile.endTime - profile.startTime) / 1000 / profile.samples!.length;
            const byId = new Map(profile.nodes.map((n) => [n.id, n]));
            for (const id of profile.samples!) {
              const n = byId.get(id)!;
              const k = `${n.callFrame.functionName || "(anon)"}@${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
              self.set(k, (self.get(k) ?? 0) + dt);
            }
            const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 12);
            console.log(`  ${i ? "camera" : "hub"} cpu: ` + top.map(([k, v]) => `${k} ${v.toFixed(0)}ms`).join("; "));
            await c.detach();
          }
          const [camSteps, hubSteps] = [
            await call<Record<string, number>>(cam, "profile"),
            await call<Record<string, number>>(hub, "profile"),
          ];
          // The hub drops a video's chunks after its "ok": that work is let finish before the bare
          // runs after the take, so it doesn't slow them instead.
          await until(async () => (await call<number>(hub, "stagedCrewChunks")) === 0, 60_000);
          const bareAfter = await bare();
          const fresh = (bareBefore.fresh + bareAfter.fresh) / 2;
          const warm = (bareBefore.warm + bareAfter.warm) / 2;
          const stored = (bareBefore.stored + bareAfter.stored) / 2;
          const opened = (bareBefore.opened + bareAfter.opened) / 2;
          const pauses =
            `longest pause receiving: new connection ${(Math.max(bareBefore.freshPause, bareAfter.freshPause) / 1000).toFixed(2)} s,` +
            ` long-lived ${(Math.max(bareBefore.warmPause, bareAfter.warmPause) / 1000).toFixed(2)} s;` +
            // Packets the browser's own transport dropped before they left (its counter on the
            // connection): the losses behind a new connection's pauses.
            ` packets the sender's browser discarded, run after the take: ${bareAfter.discarded}`;
          bareBefore = bareAfter;
          const rate = mbps(video, marks.ok);
          if (road === "angle") await expectLinedUp(`hub-${id}`, 1);
          console.log(
            `${id} (${ROAD_NAMES[road]}): crew transfer ${rate.toFixed(1)} MB/s; bare channel on a new connection ${fresh.toFixed(1)} MB/s, ratio ${(rate / fresh).toFixed(2)};` +
              ` bare channel on a long-lived connection ${warm.toFixed(1)} MB/s, ratio ${(rate / warm).toFixed(2)};` +
              ` bare channel on a new connection storing as the hub does ${stored.toFixed(1)} MB/s, ratio ${(rate / stored).toFixed(2)};` +
              ` bare channel on a new connection opened as the camera opens it ${opened.toFixed(1)} MB/s, ratio ${(rate / opened).toFixed(2)}` +
              ` (bare rates: mean of the runs before and after)` +
              ` (connected ${(marks.ready / 1000).toFixed(2)} s, every byte out ${(marks.sent / 1000).toFixed(2)} s,` +
              ` stored at the hub ${(marks.ok / 1000).toFixed(2)} s; sending alone ${mbps(video, marks.sent - marks.ready).toFixed(1)} MB/s;` +
              ` load average ${loadavg()[0].toFixed(1)})`,
          );
          const ms = (p: Record<string, number>) =>
            Object.entries(p)
              .map(([k, v]) => `${k} ${k === "writes" ? v : (v / 1000).toFixed(2) + " s"}`)
              .join(", ");
          console.log(`  camera: ${ms(camSteps)}\n  hub: ${ms(hubSteps)}\n  bare channels: ${pauses}`);
        }
        // A backlog: five takes waiting, sent one after another, against a long-lived bare
        // channel between the same pages carrying as many bytes, run just before and after.
        const BACKLOG = 5;
        const warmBacklog = async () => {
          const t0 = Date.now();
          const target = (await call<number>(hub, "bareReceived", "warm")) + BACKLOG * SIZE;
          const sending = call(cam, "bareSend", "warm", BACKLOG * SIZE, false);
          await until(async () => (await call<number>(hub, "bareReceived", "warm")) >= target, TAKE_LIMIT_MS * BACKLOG);
          await sending;
          return mbps(BACKLOG * SIZE, Date.now() - t0);
        };
        let warmBefore = await warmBacklog();
        for (const road of ROADS) {
          await hubRoad(road, `hub-backlog-${road}`);
          const backlogMs = await call<number>(
            cam,
            "filmBacklog",
            Array.from({ length: BACKLOG }, (_, i) => `bench-backlog-${road}-${i}`),
          );
          await until(async () => (await call<number>(hub, "stagedCrewChunks")) === 0, 60_000);
          if (road === "angle") await expectLinedUp(`hub-backlog-${road}`, BACKLOG);
          const warmAfter = await warmBacklog();
          const backlogRate = mbps(BACKLOG * video, backlogMs);
          const warmRate = (warmBefore + warmAfter) / 2;
          console.log(
            `backlog of ${BACKLOG} × ${SIZE / 1e6} MB takes (${ROAD_NAMES[road]}): ${backlogRate.toFixed(1)} MB/s (${(backlogMs / 1000).toFixed(1)} s);` +
              ` bare channel kept open between the same pages ${warmRate.toFixed(1)} MB/s (before ${warmBefore.toFixed(1)}, after ${warmAfter.toFixed(1)}),` +
              ` ratio ${(backlogRate / warmRate).toFixed(2)}; load average ${loadavg()[0].toFixed(1)}`,
          );
          warmBefore = warmAfter;
        }
        hubLive = false;
        await phases;
        const grew = (peak - before) / 1e6;
        console.log(`hub JS heap grew ${grew.toFixed(1)} MB`);
        if (grew >= 64) throw new Error(`hub memory grew ${grew.toFixed(1)} MB`);
      } finally {
        await one.close();
        await two.close();
      }
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );
});
