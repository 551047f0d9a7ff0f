import { Plus } from "lucide-react";

/** The Library view: the installed games and the ways to add one. */
export function LibraryView({ search }: { search: string }) {
  return (
    <section className="view-stack" aria-labelledby="library-title">
      <header className="page-title library-hero">
        <h1 id="library-title">Library</h1>
        <p>Your installed games, ready to play.</p>
      </header>
      <div className="empty-state">
        <h2>{search ? "No games match your search" : "No games yet"}</h2>
        <p>Add a game from its executable, a folder scan or an archive.</p>
        <button type="button" className="button primary" disabled>
          <Plus size={16} aria-hidden="true" /> Add game
        </button>
      </div>
    </section>
  );
}
