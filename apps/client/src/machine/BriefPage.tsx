// Holding page until this screen is built.
export function BriefPage() {
  return (
    <main className="frame-placeholder">
      <h1>Brief</h1>
    </main>
  );
}
