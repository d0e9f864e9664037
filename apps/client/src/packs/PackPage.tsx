// Holding page until this screen is built.
export function PackPage() {
  return (
    <main className="frame-placeholder">
      <h1>Pack</h1>
    </main>
  );
}
