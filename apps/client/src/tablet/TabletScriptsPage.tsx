// Holding page until this screen is built.
export function TabletScriptsPage() {
  return (
    <main className="frame-placeholder">
      <h1>Scripts</h1>
    </main>
  );
}
