// Holding page until this screen is built.
export function TabletPairPage() {
  return (
    <main className="frame-placeholder">
      <h1>Pair with your desk</h1>
    </main>
  );
}
