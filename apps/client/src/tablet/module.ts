// The reader's frame and its small pages, loaded together when /prompter is
// first opened (the play screen and the settings page come on their own).
export { NewScriptPage } from "./NewScriptPage";
export { TabletPairPage } from "./TabletPairPage";
export { TabletScriptsPage } from "./TabletScriptsPage";
export { TabletShell } from "./TabletShell";
