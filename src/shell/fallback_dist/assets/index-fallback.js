// Stand-in page used when the front end has not been built: shows the window works and lists
// the library through the bridge.
const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'ZOVA Launcher';
const status = document.createElement('p');
status.id = 'status';
root.append(title, status);

if (window.__ZOVA_SHELL__) {
  window.__ZOVA_IPC__.invoke('list_games').then(
    (games) => {
      status.textContent = games.length === 1 ? '1 game in your library.' : `${games.length} games in your library.`;
    },
    (error) => {
      status.textContent = typeof error === 'string' ? error : JSON.stringify(error);
    }
  );
} else {
  status.textContent = 'Open this page in ZOVA Launcher.';
}
