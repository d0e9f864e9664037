// Holding page until this screen is built.
export function OpenTake() {
  return (
    <main className="frame-placeholder">
      <h1>Opening take</h1>
    </main>
  );
}
