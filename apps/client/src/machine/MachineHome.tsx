// Holding page until this screen is built.
export function MachineHome() {
  return (
    <main className="frame-placeholder">
      <h1>Zazavov Ezazare</h1>
    </main>
  );
}
