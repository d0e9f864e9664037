// Holding page until this screen is built.
export function TabletSettingsPage() {
  return (
    <main className="frame-placeholder">
      <h1>Settings</h1>
    </main>
  );
}
