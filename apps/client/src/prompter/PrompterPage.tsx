// Holding page until this screen is built.
export function PrompterPage() {
  return (
    <main className="frame-placeholder">
      <h1>Prompter</h1>
    </main>
  );
}
