// Holding page until this screen is built.
export function LibraryPage() {
  return (
    <main className="frame-placeholder">
      <h1>Library</h1>
    </main>
  );
}
