// An idea to vote on and plan, and the links to the pages a finding or idea rests on.
import { siteOf, type Source } from "../packs/model";
import { nextVote } from "./planRules";
import type { Idea } from "./store";

export function SourceLinks({ sources }: { sources: readonly Source[] }) {
  if (sources.length === 0) return null;
  return (
    <div className="cm-sources">
      {sources.map((s, i) => (
        <span key={s.url + i}>
          <a href={s.url} target="_blank" rel="noopener noreferrer" title={s.title}>
            {siteOf(s.url)}
          </a>
          {s.date ? " · " + s.date : ""}
        </span>
      ))}
    </div>
  );
}

export interface IdeaCardProps {
  idea: Idea;
  planned: boolean;
  onVote: (vote: number) => void;
  onPlan: () => void;
}

export function IdeaCard({ idea, planned, onVote, onPlan }: IdeaCardProps) {
  const mark = idea.vote === 1 ? " is-liked" : idea.vote === -1 ? " is-passed" : "";
  return (
    <article className={"cm-card" + mark} aria-label={idea.title}>
      <div className="cm-pills">
        <span className={"cm-pill fmt-" + idea.format}>{idea.format.toUpperCase()}</span>
        {planned && <span className="cm-pill is-green">IN YOUR PLAN</span>}
      </div>
      <h3>{idea.title}</h3>
      {idea.angle && <p>{idea.angle}</p>}
      {idea.why && <p className="cm-why">{idea.why}</p>}
      <SourceLinks sources={idea.sources} />
      <div className="cm-card-foot">
        <button
          type="button"
          className="cm-btn"
          title="More like this"
          aria-label="More like this"
          aria-pressed={idea.vote === 1}
          onClick={() => onVote(nextVote(idea.vote, 1))}
        >
          ▲
        </button>
        <button
          type="button"
          className="cm-btn"
          title="Not for me"
          aria-label="Not for me"
          aria-pressed={idea.vote === -1}
          onClick={() => onVote(nextVote(idea.vote, -1))}
        >
          ▼
        </button>
        {!planned && (
          <button type="button" className="cm-btn cm-add" onClick={onPlan}>
            Add to plan
          </button>
        )}
      </div>
    </article>
  );
}
