// Holding page until this screen is built.
export function PlanPage() {
  return (
    <main className="frame-placeholder">
      <h1>Plan</h1>
    </main>
  );
}
