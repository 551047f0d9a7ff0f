// The Library view's hero: outside the desktop app, while the library loads or after a failed
// read, and for an empty library.
import { Compass, Gamepad2, Plus } from "lucide-react";

export interface LibraryHeroProps {
  shell: boolean;
  loading: boolean;
  error: string | undefined;
  onRetry: () => void;
  onAdd: () => void;
  onBrowse: () => void;
}

export function LibraryHero({ shell, loading, error, onRetry, onAdd, onBrowse }: LibraryHeroProps) {
  return (
    <section className="library-hero" aria-labelledby="library-hero-title">
      <div className="hero-content">
        <Gamepad2 className="hero-symbol" size={72} strokeWidth={1.25} aria-hidden="true" />
        <h1 id="library-hero-title">Game library</h1>
        {!shell ? (
          <>
            <p>Open the desktop launcher to add and play installed games.</p>
            <button type="button" className="button primary" onClick={onBrowse}>
              <Compass size={16} aria-hidden="true" /> Browse catalog
            </button>
          </>
        ) : loading ? (
          <p role="status">Loading your library…</p>
        ) : error !== undefined ? (
          <>
            <p role="alert">{error}</p>
            <button type="button" className="button secondary" onClick={onRetry}>
              Retry
            </button>
          </>
        ) : (
          <>
            <p>Drop a game archive to install it, or add an installed executable.</p>
            <button type="button" className="button primary" onClick={onAdd}>
              <Plus size={16} aria-hidden="true" /> Add a game
            </button>
          </>
        )}
      </div>
    </section>
  );
}
