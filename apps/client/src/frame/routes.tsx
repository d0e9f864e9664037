import { Navigate, type RouteObject } from "react-router";
import { HandoffPage } from "../account/HandoffPage";
import { DeskShell } from "../desk/DeskShell";
import { LibraryPage } from "../desk/LibraryPage";
import { ScriptEditorPage } from "../desk/ScriptEditorPage";
import { readStored } from "../lib/stored";
import { LiveRemotePage } from "../desk/LiveRemotePage";
import { TabletPairPage } from "../tablet/TabletPairPage";
import { PrompterPage } from "../prompter/PrompterPage";
import { NewScriptPage } from "../tablet/NewScriptPage";
import { TabletScriptsPage } from "../tablet/TabletScriptsPage";
import { TabletSettingsPage } from "../tablet/TabletSettingsPage";
import { TabletShell } from "../tablet/TabletShell";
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

// Each lazy area is one module; every route of it imports the same one.
const studio = () => import("../studio/module");
const studioEditor = () => import("../studio/EditorPage");
const machine = () => import("../machine/module");

type MachineModule = Awaited<ReturnType<typeof machine>>;
const fromMachine = (name: keyof MachineModule) => async () => ({ Component: (await machine())[name] });

const errorElement = <ErrorScreen />;

export const routes: RouteObject[] = [
  { path: "/", element: <StartRoute />, errorElement },
  { path: "/handoff", element: <HandoffPage />, errorElement },
  {
    path: "/app",
    element: <DeskShell />,
    errorElement,
    children: [
      { index: true, element: <LibraryPage /> },
      { path: "script/:id", element: <ScriptEditorPage /> },
      { path: "live", element: <LiveRemotePage /> },
    ],
  },
  {
    path: "/prompter",
    element: <TabletShell />,
    errorElement,
    children: [
      { index: true, element: <TabletScriptsPage /> },
      { path: "play/:id", element: <PrompterPage /> },
      { path: "settings", element: <TabletSettingsPage /> },
      { path: "pair", element: <TabletPairPage /> },
      { path: "new", element: <NewScriptPage /> },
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
