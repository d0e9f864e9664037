// One pack: its head with the five step tabs, and the chosen step's screen.
import { useCallback, useMemo, useState, type ComponentType } from "react";
import { Link } from "react-router";
import { countScript, formatDuration } from "../lib/script";
import { MachineTopBar } from "../machine/MachineParts";
import { usePack } from "../machine/store";
import { packSteps, sectionsEnd, timedSections, type PackStepId } from "./model";
import { FormatsStep } from "./FormatsStep";
import { MotionStep } from "./MotionStep";
import { ResearchStep } from "./ResearchStep";
import type { PackStepProps } from "./stepProps";
import { VoiceStep } from "./VoiceStep";
import { ExportStep } from "./ExportStep";
import "./packs.css";

const STEP_SCREENS: Record<PackStepId, ComponentType<PackStepProps>> = {
  research: ResearchStep,
  motion: MotionStep,
  edit: VoiceStep,
  formats: FormatsStep,
  export: ExportStep,
};

export function packMeta(body: string, seconds: number): string {
  return "FROM SCRIPT · " + countScript(body).words.toLocaleString("en-US") + " WORDS · " + formatDuration(seconds);
}

export function PackScreen({ id }: { id: string }) {
  const [error, setError] = useState("");
  const { pack, update } = usePack(id, (err) => setError(err instanceof Error ? err.message : String(err)));
  const body = pack?.body ?? "";
  const wpm = pack?.wpm ?? 150;
  const outline = useMemo(() => timedSections(body, wpm), [body, wpm]);
  const go = useCallback((step: PackStepId) => update((p) => ({ ...p, step })), [update]);

  if (pack === undefined) {
    return error ? (
      <div className="cm-page">
        <div className="cm-error" role="alert">
          {error}
        </div>
      </div>
    ) : null;
  }
  if (pack === null) {
    return (
      <div className="cm-page">
        <div className="cm-empty">
          <h2>That pack isn’t on this device.</h2>
          <p>Packs are kept on the device they were made on.</p>
          <Link className="cm-btn cm-cta" to="/machine/packs">
            See your packs
          </Link>
        </div>
      </div>
    );
  }
  const at = Math.max(0, packSteps.findIndex((s) => s.id === pack.step));
  const Step = STEP_SCREENS[packSteps[at].id];
  return (
    <div className="cm-page">
      <MachineTopBar meta={packMeta(pack.body, sectionsEnd(outline))} title={pack.title}>
        <div className="pk-tabs" role="tablist" aria-label="Steps">
          {packSteps.map((step, i) => {
            const done = i < at;
            return (
              <button
                key={step.id}
                type="button"
                role="tab"
                aria-selected={i === at}
                className={"pk-tab" + (done ? " is-done" : "")}
                onClick={() => go(step.id)}
              >
                <span className="pk-tab-badge">{done ? "✓" : String(i + 1)}</span>
                {step.label}
              </button>
            );
          })}
        </div>
      </MachineTopBar>
      {error && (
        <div className="cm-error" role="alert">
          {error}
        </div>
      )}
      <Step pack={pack} update={update} outline={outline} go={go} />
    </div>
  );
}
