import type { ComponentType } from "react";
import { Navigate, type RouteObject } from "react-router";
import { readStored } from "../lib/stored";
import { ErrorScreen } from "./ErrorScreen";

export const LAST_MODE_KEY = "norvela.lastMode";
export type LastMode = "app" | "prompter";

/** Where "/" leads: the last mode used, else the reader on a touch screen and the desk otherwise. */
export function startMode(): LastMode {
  const stored = readStored<unknown>(LAST_MODE_KEY, null);
  // Anything but the two known modes counts as none, so "/" can never redirect to itself.
  if (stored === "app" || stored === "prompter") return stored;
  const coarse = typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia("(pointer: coarse)").matches;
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
const reader = () => import("../tablet/module");
const readerSettings = () => import("../tablet/TabletSettingsPage");
const play = () => import("../prompter/PrompterPage");
const handoff = () => import("../account/HandoffPage");
const studio = () => import("../studio/module");
const studioEditor = () => import("../studio/EditorPage");
const machine = () => import("../machine/module");

/** A route's `lazy` that takes the named component from an area's module. */
const from =
  <M,>(load: () => Promise<M>, name: keyof M) =>
  async () => ({ Component: (await load())[name] as ComponentType });

type MachineModule = Awaited<ReturnType<typeof machine>>;
const fromMachine = (name: keyof MachineModule) => async () => ({ Component: (await machine())[name] });

const errorElement = <ErrorScreen />;

export const routes: RouteObject[] = [
  { path: "/", element: <StartRoute />, errorElement },
  { path: "/handoff", lazy: from(handoff, "HandoffPage"), errorElement },
  {
    path: "/app",
    lazy: from(desk, "DeskShell"),
    errorElement,
    children: [
      { index: true, lazy: from(desk, "LibraryPage") },
      { path: "script/:id", lazy: from(deskEditor, "ScriptEditorPage") },
      { path: "live", lazy: from(liveRemote, "LiveRemotePage") },
    ],
  },
  {
    path: "/prompter",
    lazy: from(reader, "TabletShell"),
    errorElement,
    children: [
      { index: true, lazy: from(reader, "TabletScriptsPage") },
      { path: "play/:id", lazy: from(play, "PrompterPage") },
      { path: "settings", lazy: from(readerSettings, "TabletSettingsPage") },
      { path: "pair", lazy: from(reader, "TabletPairPage") },
      { path: "new", lazy: from(reader, "NewScriptPage") },
    ],
  },
  { path: "/studio", lazy: async () => ({ Component: (await studio()).StudioHome }), errorElement },
  { path: "/studio/new/:takeId", lazy: async () => ({ Component: (await studio()).OpenTake }), errorElement },
  { path: "/studio/:id", lazy: async () => ({ Component: (await studioEditor()).default }), errorElement },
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
