/** The Settings tab of the profile view. */
export function SettingsView() {
  return (
    <section className="empty-state" aria-labelledby="settings-title">
      <h2 id="settings-title">Settings</h2>
      <p>Game folders, compatibility and launcher updates appear here.</p>
    </section>
  );
}
