// The small controls the editor's panels are made of: a switch with a hint and a count, and
// a row of buttons of which one is pressed.
export function Toggle(props: { label: string; hint?: string; on: boolean; set(on: boolean): void; count?: number }) {
  return (
    <label className="st-switch">
      <input type="checkbox" role="switch" checked={props.on} onChange={(e) => props.set(e.currentTarget.checked)} />
      <span className="st-switch-text">
        <span>
          {props.label}
          {props.count !== undefined && <span className="st-count">{props.count}</span>}
        </span>
        {props.hint && <small>{props.hint}</small>}
      </span>
    </label>
  );
}

export function Group<T extends string>(props: { label: string; value: T; options: [T, string, string?][]; set(v: T): void }) {
  return (
    <div className="st-group" role="group" aria-label={props.label}>
      {props.options.map(([v, text, title]) => (
        <button
          key={v}
          type="button"
          title={title}
          aria-pressed={props.value === v}
          className={props.value === v ? "on" : ""}
          onClick={() => props.set(v)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}
