// The browser tests' global set-up: one folder for the run's files to share builds of the app in
// (see buildAppFor in harness.ts), so a build with the same settings is made once a run, not once
// a file; removed when the run ends.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export default function shareBuilds(): () => void {
  const dir = mkdtempSync(join(tmpdir(), "norvela-e2e-builds-"));
  // The test files' workers start after this, with this environment.
  process.env.NORVELA_E2E_BUILDS = dir;
  return () => rmSync(dir, { recursive: true, force: true });
}
