// Holding page until this screen is built.
export function HandoffPage() {
  return (
    <main className="frame-placeholder">
      <h1>Signing you in</h1>
    </main>
  );
}
