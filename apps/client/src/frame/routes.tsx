import { useEffect, type ComponentType } from "react";
import { Navigate, type RouteObject } from "react-router";
import { readStored } from "../lib/stored";
import { ErrorScreen } from "./ErrorScreen";
import type { Area } from "./screens";
import { warmArea } from "./warmUp";

export const LAST_MODE_KEY = "norvela.lastMode";
export type LastMode = "app" | "prompter";

/** Where "/" leads: the last mode used, else the reader on a touch screen and the desk otherwise. */
export function startMode(): LastMode {
  const stored = readStored<unknown>(LAST_MODE_KEY, null);
  // Anything but the two known modes counts as none, so "/" can never redirect to itself.
  if (stored === "app" || stored === "prompter") return stored;
  const coarse =
    typeof window !== "undefined" &&
    typeof window.matchMedia === "function" &&
    window.matchMedia("(pointer: coarse)").matches;
  return coarse ? "prompter" : "app";
}

export function StartRoute() {
  return <Navigate to={"/" + startMode()} replace />;
}

// Each area is one module loaded on first use; every route of it imports the
// same one, so a route loads only the frame and its own screens.
const desk = () => import("../desk/module");
const deskEditor = () => import("../desk/ScriptEditorPage");
const liveRemote = () => import("../desk/LiveRemotePage");
const reader = () => import("../tablet/TabletShell");
const readerScripts = () => import("../tablet/TabletScriptsPage");
const readerPair = () => import("../tablet/TabletPairPage");
const readerNew = () => import("../tablet/NewScriptPage");
const readerSettings = () => import("../tablet/TabletSettingsPage");
const play = () => import("../prompter/PrompterPage");
const handoff = () => import("../account/HandoffPage");
const studio = () => import("../studio/module");
const studioEditor = () => import("../studio/EditorPage");
const machine = () => import("../machine/module");

/** `Component` as a route shows it, fetching `screens` after the route has painted. */
function warming(Component: ComponentType, area: Area): ComponentType {
  function Warming() {
    useEffect(() => warmArea(area), []);
    return <Component />;
  }
  Warming.displayName = Component.displayName ?? Component.name;
  return Warming;
}

const warmed = new Map<ComponentType, ComponentType>();
/** One wrapper per component, so that a route that loads again keeps its state. */
const warmingOnce = (Component: ComponentType, area: Area) => {
  let found = warmed.get(Component);
  if (!found) warmed.set(Component, (found = warming(Component, area)));
  return found;
};

/** A route's `lazy` that takes the named component from an area's module. */
const from =
  <M,>(load: () => Promise<M>, name: keyof M) =>
  async () => ({ Component: (await load())[name] as ComponentType });

/** The same for a frame, which fetches its area's other screens once it is on the screen. */
const frame =
  <M,>(load: () => Promise<M>, name: keyof M, area: Area) =>
  async () => ({ Component: warmingOnce((await load())[name] as ComponentType, area) });

type MachineModule = Awaited<ReturnType<typeof machine>>;
const fromMachine = (name: keyof MachineModule) => async () => ({ Component: (await machine())[name] });

const errorElement = <ErrorScreen />;

export const routes: RouteObject[] = [
  { path: "/", element: <StartRoute />, errorElement },
  { path: "/handoff", lazy: from(handoff, "HandoffPage"), errorElement },
  {
    path: "/app",
    lazy: frame(desk, "DeskShell", "desk"),
    errorElement,
    children: [
      { index: true, lazy: from(desk, "LibraryPage") },
      { path: "script/:id", lazy: from(deskEditor, "ScriptEditorPage") },
      { path: "live", lazy: from(liveRemote, "LiveRemotePage") },
    ],
  },
  {
    path: "/prompter",
    lazy: frame(reader, "TabletShell", "reader"),
    errorElement,
    children: [
      { index: true, lazy: from(readerScripts, "TabletScriptsPage") },
      { path: "play/:id", lazy: from(play, "PrompterPage") },
      { path: "settings", lazy: from(readerSettings, "TabletSettingsPage") },
      { path: "pair", lazy: from(readerPair, "TabletPairPage") },
      { path: "new", lazy: from(readerNew, "NewScriptPage") },
    ],
  },
  { path: "/studio", lazy: frame(studio, "StudioHome", "studio"), errorElement },
  { path: "/studio/new/:takeId", lazy: frame(studio, "OpenTake", "studio"), errorElement },
  { path: "/studio/:id", lazy: frame(studioEditor, "default", "studio"), errorElement },
  {
    path: "/machine",
    lazy: fromMachine("MachineLayout"),
    errorElement,
    children: [
      { index: true, lazy: fromMachine("MachineHome") },
      { path: "brief", lazy: fromMachine("BriefPage") },
      { path: "discover", lazy: fromMachine("DiscoverPage") },
      { path: "plan", lazy: fromMachine("PlanPage") },
      { path: "packs", lazy: fromMachine("PacksPage") },
      { path: "pack/:id", lazy: fromMachine("PackPage") },
    ],
  },
  { path: "*", element: <Navigate to="/" replace /> },
];
