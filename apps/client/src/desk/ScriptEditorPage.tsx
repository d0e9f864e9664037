// Holding page until this screen is built.
export function ScriptEditorPage() {
  return (
    <main className="frame-placeholder">
      <h1>Script</h1>
    </main>
  );
}
