import { useState } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import "../shared/shared.css";
import "./overlay.css";
import logo from "@icons/128x128.png";

/** The in-game overlay page. Its views arrive with the overlay work; this is its frame. */
export default function Overlay() {
  const [queryClient] = useState(() => new QueryClient({ defaultOptions: { queries: { retry: false } } }));
  return (
    <QueryClientProvider client={queryClient}>
      <div className="game-overlay-page">
        <section className="game-overlay" aria-label="Game overlay">
          <header className="game-overlay-top">
            <span className="game-overlay-brand">
              <img src={logo} alt="" width={24} height={24} /> ZOVA
            </span>
          </header>
        </section>
      </div>
    </QueryClientProvider>
  );
}
