// What each frame can open: fetched once that frame has painted (see warmUp), so
// that its screens open without the network later. Kept out of the entry module,
// since the lists name every chunk they bring.

export type Area = "desk" | "reader" | "studio";

export const SCREENS: Record<Area, (() => Promise<unknown>)[]> = {
  // Library (with its paste dialogs and file reader), script editor, live remote, pair dialog, sign-in form.
  desk: [
    // First, what stores the user's work: the network may go at any moment.
    () => import("../library/scriptDbWrite"),
    () => import("../desk/module"),
    () => import("../desk/PasteDialog"),
    () => import("../desk/import"),
    () => import("../desk/ScriptEditorPage"),
    () => import("../desk/LiveRemotePage"),
    () => import("../desk/PairDialog"),
    () => import("../account/SignInForm"),
  ],
  // Scripts, prompter (with recording and the crew), settings, new script, pairing page.
  reader: [
    () => import("../library/scriptDbWrite"),
    () => import("../tablet/TabletShell"),
    () => import("../tablet/TabletScriptsPage"),
    () => import("../prompter/PrompterPage"),
    () => import("../prompter/takeHooks"),
    // What a take's end reads its file back with.
    () => import("../record/mediaLength"),
    () => import("../tablet/TabletSettingsPage"),
    () => import("../tablet/NewScriptPage"),
    () => import("../tablet/TabletPairPage"),
    // With a voice pack installed, the engine's own files too, so voice follow starts offline.
    () => import("../lib/speech/voicePack").then((m) => m.keepEngineFiles()),
  ],
  // Home, editor (with its export and voice-over dialogs), the My voice dialog.
  studio: [
    () => import("../studio/module"),
    () => import("../studio/EditorPage"),
    () => import("../voices/MyVoiceDialog"),
  ],
};
