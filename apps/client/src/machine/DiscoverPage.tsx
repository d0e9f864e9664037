// "What’s working now": trend research with its findings and sources, and ideas to vote on and plan.
import { useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";
import { claudeErrorText } from "./claude";
import { useMachine } from "./context";
import { IdeaCard, SourceLinks } from "./IdeaCard";
import { findTrends } from "./jobs";
import { MachineStatus, MachineTopBar } from "./MachineParts";
import { DEFAULT_PIECES_A_WEEK, isBriefFilled, PIECES_A_WEEK, scheduleIdeas } from "./memory";
import { discoverMeta, likedNotPlanned, NOTHING_FOUND, planButtonText, plannedIdeaIds, withResearch } from "./planRules";
import type { Idea } from "./store";

const newId = () => crypto.randomUUID();

export function DiscoverPage() {
  const { channel, update, needKey, memory } = useMachine();
  const navigate = useNavigate();
  const [focus, setFocus] = useState("");
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [perWeek, setPerWeek] = useState<number>(DEFAULT_PIECES_A_WEEK);
  const running = useRef<AbortController | null>(null);

  // Leaving the page ends its research; nothing of it is saved.
  useEffect(() => () => running.current?.abort(), []);

  const research = async () => {
    if (running.current) return;
    const key = needKey();
    if (!key) return;
    const ac = new AbortController();
    running.current = ac;
    setError("");
    setStatus("Starting…");
    try {
      const found = await findTrends({ key, memory, focus: focus.trim(), onStatus: (s) => setStatus(s), signal: ac.signal });
      update((ch) => withResearch(ch, found, Date.now()));
      if (found.trends.length === 0 && found.ideas.length === 0) setError(NOTHING_FOUND);
    } catch (err) {
      setError(claudeErrorText(err));
    } finally {
      if (running.current === ac) running.current = null;
      setStatus(null);
    }
  };

  const plan = (ideas: Idea[]) => update((ch) => ({ ...ch, plan: scheduleIdeas(ch.plan, ideas, perWeek, newId, Date.now()) }));
  const vote = (id: string, value: number) =>
    update((ch) => ({ ...ch, ideas: ch.ideas.map((i) => (i.id === id ? { ...i, vote: value } : i)) }));

  const top = <MachineTopBar meta={discoverMeta(channel.brief.niche)} title="What’s working now" />;
  if (!isBriefFilled(channel.brief)) {
    return (
      <div className="cm-page">
        {top}
        <div className="cm-empty cm-narrow">
          <h2>Start with your brief.</h2>
          <p>The research needs to know what your channel is about and who else is in your space.</p>
          <Link className="cm-btn cm-cta" to="/machine/brief">
            Fill in the brief
          </Link>
        </div>
      </div>
    );
  }

  const planned = plannedIdeaIds(channel.plan);
  const liked = likedNotPlanned(channel);
  const likedCount = channel.ideas.filter((i) => i.vote === 1).length;
  const busy = status !== null;

  return (
    <div className="cm-page">
      {top}
      <div className="cm-body">
        <section className="cm-col">
          <div className="cm-search">
            <label className="cm-box">
              <span className="mono-label cm-meta">LOOK INTO</span>
              <input
                className="cm-input"
                placeholder="Anything in particular? Leave empty to scan the whole niche"
                aria-label="Anything in particular? Leave empty to scan the whole niche"
                value={focus}
                onChange={(e) => setFocus(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !busy) {
                    e.preventDefault();
                    void research();
                  }
                }}
              />
            </label>
            <button type="button" className="cm-btn cm-cta" disabled={busy} onClick={() => void research()}>
              {channel.ideas.length > 0 ? "Search again" : "Find what’s working"}
            </button>
          </div>
          {status !== null && <MachineStatus status={status} onStop={() => running.current?.abort()} />}
          {error && (
            <div className="cm-error" role="alert">
              {error}
            </div>
          )}
          {channel.ideas.length > 0 ? (
            <>
              <div className="cm-counts">
                <span className="mono-label">{channel.pagesRead ?? 0} PAGES READ</span>
                <span className="mono-label">{channel.trends.length} FINDINGS</span>
                <span className="mono-label">{channel.ideas.length} IDEAS</span>
                <span className="mono-label">{likedCount} LIKED</span>
                <span className="mono-label cm-meta" style={{ marginLeft: "auto" }}>
                  ▲ MORE LIKE THIS · ▼ NOT FOR ME
                </span>
              </div>
              <div className="cm-grid">
                {channel.ideas.map((idea) => (
                  <IdeaCard
                    key={idea.id}
                    idea={idea}
                    planned={planned.has(idea.id)}
                    onVote={(v) => vote(idea.id, v)}
                    onPlan={() => plan([idea])}
                  />
                ))}
              </div>
            </>
          ) : (
            !busy && (
              <div className="cm-empty">
                <h2>See what’s working before you write a word.</h2>
                <p>
                  Claude searches the open web: what the other channels in your space have published lately, what your audience is asking on Reddit and
                  forums, and what’s new this month. You get findings with links, and ideas that follow from them.
                </p>
                <p>It can read public pages a search engine shows. It can’t see inside logged-in apps or anyone’s private analytics.</p>
              </div>
            )
          )}
        </section>
        <aside className="cm-aside">
          <div className="mono-label cm-meta">FINDINGS</div>
          <p className="cm-quiet">What the search saw, each with where it saw it.</p>
          {channel.trends.length === 0 ? (
            <p className="cm-quiet">Nothing yet.</p>
          ) : (
            <ul className="cm-findings" aria-label="Findings">
              {channel.trends.map((t) => (
                <li key={t.id}>
                  <div>{t.text}</div>
                  <SourceLinks sources={t.sources} />
                </li>
              ))}
            </ul>
          )}
          <div className="cm-field">
            <span className="cm-label">Pieces a week</span>
            <div className="cm-seg" role="group" aria-label="Pieces a week">
              {PIECES_A_WEEK.map((n) => (
                <button key={n} type="button" aria-pressed={perWeek === n} onClick={() => setPerWeek(n)}>
                  {n}
                </button>
              ))}
            </div>
          </div>
          <button
            type="button"
            className="cm-btn cm-cta"
            disabled={liked.length === 0 && channel.plan.length === 0}
            onClick={() => {
              if (liked.length > 0) plan(liked);
              navigate("/machine/plan");
            }}
          >
            {planButtonText(liked.length)}
          </button>
        </aside>
      </div>
    </div>
  );
}
