// Holding page until this screen is built.
export function NewScriptPage() {
  return (
    <main className="frame-placeholder">
      <h1>New script</h1>
    </main>
  );
}
