// One researched fact as a tickable card: confidence, figure, claim and its sources.
import { factConfidence, siteCount, siteOf, type Fact } from "./model";

export function FactCard({ fact, onToggle }: { fact: Fact; onToggle: () => void }) {
  const confidence = factConfidence(fact.sources);
  const first = fact.sources[0];
  const sites = siteCount(fact.sources);
  return (
    <div
      className={"pk-fact" + (fact.selected ? " is-on" : "")}
      role="checkbox"
      aria-checked={fact.selected}
      aria-label={fact.stat + " " + fact.claim}
      tabIndex={0}
      onClick={onToggle}
      onKeyDown={(e) => {
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          onToggle();
        }
      }}
    >
      <div className="pk-fact-head">
        <span className={"pk-badge is-" + confidence.toLowerCase()}>{confidence}</span>
        <span className="mono-label">{fact.kind}</span>
        {fact.selected && <span className="pk-tick">✓</span>}
      </div>
      <div className="pk-fact-main">
        <b>{fact.stat}</b> {fact.claim}
      </div>
      <div className="pk-fact-foot">
        {first && (
          <a
            href={first.url}
            target="_blank"
            rel="noopener noreferrer"
            title={fact.sources.map((s) => s.url).join("\n")}
            onClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => e.stopPropagation()}
          >
            {first.title || siteOf(first.url)}
          </a>
        )}
        {first?.date && <span className="mono-label">{first.date.toUpperCase()}</span>}
        <span className="mono-label pk-end">{sites + " " + (sites === 1 ? "SOURCE" : "AGREE")}</span>
      </div>
    </div>
  );
}
