/** The "Steam & stats" tab of the profile view. */
export function SteamTab() {
  return (
    <section className="empty-state" aria-labelledby="steam-title">
      <h2 id="steam-title">Steam &amp; stats</h2>
      <p>Link your Steam account to see your games and statistics.</p>
    </section>
  );
}

export function WishlistView() {
  return (
    <section className="view-stack" aria-labelledby="wishlist-title">
      <header className="page-title">
        <h1 id="wishlist-title">Wishlist</h1>
        <p>Games you saved with your ZOVA account.</p>
      </header>
    </section>
  );
}

export function SteamStoreView() {
  return (
    <section className="view-stack" aria-labelledby="steam-store-title">
      <header className="page-title">
        <h1 id="steam-store-title">Steam Store</h1>
        <p>Explore Steam charts and recommendations in ZOVA.</p>
      </header>
    </section>
  );
}
