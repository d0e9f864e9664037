// Holding page until this screen is built.
export function LiveRemotePage() {
  return (
    <main className="frame-placeholder">
      <h1>Live</h1>
    </main>
  );
}
