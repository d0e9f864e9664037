// Holding page until this screen is built.
export function PacksPage() {
  return (
    <main className="frame-placeholder">
      <h1>Packs</h1>
    </main>
  );
}
