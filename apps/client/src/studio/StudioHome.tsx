// Holding page until this screen is built.
export function StudioHome() {
  return (
    <main className="frame-placeholder">
      <h1>Studio</h1>
    </main>
  );
}
