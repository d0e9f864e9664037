// Holding page until the editor is built.
export default function EditorPage() {
  return (
    <main className="frame-placeholder">
      <h1>Editor</h1>
    </main>
  );
}
