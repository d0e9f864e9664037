// Holding page until this screen is built.
export function DiscoverPage() {
  return (
    <main className="frame-placeholder">
      <h1>Discover</h1>
    </main>
  );
}
