// The Zazavov Ezazare module: its frame and every page under /machine.
export { MachineLayout } from "./MachineLayout";
export { MachineHome } from "./MachineHome";
export { BriefPage } from "./BriefPage";
export { DiscoverPage } from "./DiscoverPage";
export { PlanPage } from "./PlanPage";
export { PacksPage } from "../packs/PacksPage";
export { PackPage } from "../packs/PackPage";
