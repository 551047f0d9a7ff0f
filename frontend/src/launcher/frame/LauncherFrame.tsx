import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Layers, PanelLeftClose, PanelLeftOpen, Search } from "lucide-react";
import { errorText, inDesktopShell } from "../../shared/bridge/bridge";
import { focusQuietly } from "../../shared/keptFocus";
import * as native from "../../shared/native";
import { useApiClient } from "../../shared/api/context";
import { LIMITS, withLimit } from "../../shared/api/client";
import { createCachedCatalog } from "../../shared/api/cache";
import type { CatalogGame } from "../../shared/api/types";
import { useAccountSession } from "../common/accountSession";
import { useSteamConnection, useWishlistToggle } from "../common/accountQueries";
import { steamPlayer } from "../../shared/achievements";
import { useProfileArea } from "../profile/useProfileArea";
import { useSteamAchievementStatus } from "../profile/queries";
import { useSettingsArea } from "../settings/useSettingsArea";
import { useSteamViews } from "../steam/useSteamViews";
import { useLibrary } from "../library/controller";
import "../library/library.css";
import { CoverWall } from "../common/coverWall";
import { CoverBackdrop } from "../../shared/panels";
import { steamCatalogQuery, writeLibrary } from "../common/queries";
import { useLauncherUpdates } from "../common/useLauncherUpdates";
import { UpdateNotice } from "./UpdateNotice";
import { useDiscover } from "../discover/useDiscover";
import { useStorefront } from "../game/useStorefront";
import { ApiStatus } from "./ApiStatus";
import { ViewBoundary } from "../common/ViewBoundary";
import { afterNextPaint, preloadDeferredParts } from "../common/deferred";
import { Notice, type NoticeMessage } from "./Notice";
import { VIEWS, viewInfo } from "./views";
import type { ProfileTab, ViewKey } from "../common/viewKeys";
import { backLabel, navigate, START } from "./navigation";
import { FrameContext, type DialogName, type FrameActions } from "./FrameContext";
import logo from "@icons/128x128.png";
import type { ArchiveRequest } from "../common/requests";

export type OpenDialogs = Record<DialogName, boolean>;

const NO_DIALOGS: OpenDialogs = { import: false, archive: false, edit: false, collections: false, remove: false };
const NO_COVERS: Array<string | undefined> = [];

interface SavedPosition {
  id: string;
  offset: number;
}

/** The launcher page's frame: sidebar, toolbar, message line and the current view. */
export function LauncherFrame() {
  const client = useApiClient();
  const queryClient = useQueryClient();
  const catalogApi = useMemo(() => createCachedCatalog(client), [client]);

  const [{ view, selectedGameId, storefront }, dispatch] = useReducer(navigate, START);
  const [profileTab, setProfileTab] = useState<ProfileTab>("account");
  const [compact, setCompact] = useState(false);
  const [notice, setNotice] = useState<NoticeMessage | null>(null);
  const [search, setSearch] = useState("");
  const [dialogs, setDialogs] = useState<OpenDialogs>(NO_DIALOGS);
  const [viewAttempt, setViewAttempt] = useState(0);
  const discoverPosition = useRef<SavedPosition | null>(null);
  const libraryPosition = useRef<SavedPosition | null>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  // A control that goes with the search it clears ("Clear search", "Clear filters") hands the
  // focus to the field.
  const focusSearch = useCallback(() => {
    if (searchInput.current) focusQuietly(searchInput.current);
  }, []);
  const installCandidate = useRef<ArchiveRequest | undefined>(undefined);

  const session = useAccountSession(client.baseUrl);
  const { token, setSession, refuseToken } = session;

  const showError = useCallback((failure: unknown) => setNotice({ text: errorText(failure), error: true }), []);
  const clearNotice = useCallback(() => setNotice(null), []);
  const showInfo = useCallback((text: string) => setNotice({ text, error: false }), []);
  const setDialogOpen = useCallback(
    (dialog: DialogName, open: boolean) => setDialogs((current) => (current[dialog] === open ? current : { ...current, [dialog]: open })),
    [],
  );

  // ---- API health and the catalog ------------------------------------------------------
  const health = useQuery({
    queryKey: ["health"],
    queryFn: ({ signal }) => withLimit(LIMITS.health, signal, (limited) => client.health(limited)),
  });
  const steamConnection = useSteamConnection(client, token, view === "profile", refuseToken);
  const connection = steamConnection.data;
  const achievementStatus = useSteamAchievementStatus(
    client,
    token,
    connection?.steamId,
    connection?.syncedAt,
    view === "profile" && connection !== null && connection !== undefined,
  );
  const player = useMemo(
    () =>
      token !== null && connection?.statisticsConfigured === true && typeof connection.steamId === "string"
        ? steamPlayer(client, token, connection.steamId)
        : null,
    [client, token, connection],
  );

  // ---- Discord reports (desktop shell only) --------------------------------------------
  const reportedApplication = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (!inDesktopShell || health.data === undefined) return;
    const id = health.data !== null && typeof health.data.discordApplicationId === "string" ? health.data.discordApplicationId : null;
    if (reportedApplication.current === id) return;
    reportedApplication.current = id;
    native.setDiscordApplication({ applicationId: id }).catch(showError);
  }, [health.data, showError]);

  const activity = viewInfo(view).activity;
  const reportedActivity = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!inDesktopShell || reportedActivity.current === activity) return;
    reportedActivity.current = activity;
    native.setDiscordBrowsing({ activity }).catch(showError);
  }, [activity, showError]);

  // ---- Navigation ----------------------------------------------------------------------
  const resetDiscover = useRef(() => {});
  const switchView = useCallback((next: ViewKey) => {
    discoverPosition.current = null;
    libraryPosition.current = null;
    dispatch({ type: "switchView", view: next });
    window.scrollTo(0, 0);
    setSearch("");
    resetDiscover.current();
    setNotice(null);
    setDialogs((open) => (open.remove ? { ...open, remove: false } : open));
  }, []);

  const openProfileTab = useCallback(
    (tab: ProfileTab) => {
      switchView("profile");
      setProfileTab(tab);
    },
    [switchView],
  );

  const openCatalogGame = useCallback((game: CatalogGame) => {
    discoverPosition.current = { id: game.id, offset: window.scrollY };
    dispatch({ type: "openCatalogGame", game });
    setNotice(null);
  }, []);

  // Kept for the storefront page's related games (DLC and base game).
  const openRelatedGame = useCallback((related: CatalogGame) => {
    dispatch({ type: "openRelatedGame", game: related });
    setNotice(null);
  }, []);

  const selectGame = useCallback((id: string | null) => dispatch({ type: "selectGame", id }), []);
  const closeStorefront = useCallback(() => dispatch({ type: "closeStorefront" }), []);

  // ---- The library, and the catalog it and Discover read ---------------------------------
  const library = useLibrary({
    view,
    switchView,
    search,
    setSearch,
    focusSearch,
    selectedGameId,
    setSelectedGameId: selectGame,
    storefrontGame: storefront?.game ?? null,
    installCandidate,
    closeStorefront,
    openCatalogGame,
    libraryPosition,
    notice,
    showError,
    showInfo,
    clearNotice,
    dialogs,
    setDialogOpen,
    client,
    catalogApi,
    steamPlayer: player,
    openSettings: () => openProfileTab("settings"),
  });
  const libraryCount = library.games?.length ?? 0;
  // Start-up mark (read by bench/shell_startup.py): the library's first content in the document.
  const libraryShown = !library.loading;
  useLayoutEffect(() => {
    if (libraryShown && performance.getEntriesByName("zova:library committed").length === 0) performance.mark("zova:library committed");
  }, [libraryShown]);
  // The cover wall, decoration behind the hero and the grid, comes in the frame after the library's first.
  const [wallShown, setWallShown] = useState(false);
  useEffect(() => (library.loading || wallShown ? undefined : afterNextPaint(() => setWallShown(true))), [library.loading, wallShown]);
  // The other views and the dialogs load once the library is on screen.
  useEffect(() => (library.loading ? undefined : afterNextPaint(() => void preloadDeferredParts())), [library.loading]);
  const catalog = useQuery({
    ...steamCatalogQuery(catalogApi),
    enabled:
      view === "providers" ||
      (libraryCount > 0 && (view === "library" || storefront !== null)) ||
      (storefront !== null && !storefront.game.id.startsWith("steam:")),
  });

  const refreshApi = () => {
    void health.refetch();
    if (view === "providers" || libraryCount > 0) void catalog.refetch();
  };

  const goBack = useCallback(() => {
    setNotice(null);
    dispatch({ type: "back" });
    if (view === "library") window.scrollTo(0, 0);
  }, [view]);

  const onDiscover = () => {
    if (storefront) closeStorefront();
    else switchView("providers");
  };

  // ---- Scroll positions ----------------------------------------------------------------
  const shownGame = storefront?.game ?? null;
  const previousGame = useRef<CatalogGame | null>(null);
  useLayoutEffect(() => {
    const before = previousGame.current;
    previousGame.current = shownGame;
    if (shownGame && shownGame !== before) {
      window.scrollTo(0, 0);
      return;
    }
    if (!shownGame && before && view === "providers" && discoverPosition.current) {
      const saved = discoverPosition.current;
      discoverPosition.current = null;
      window.scrollTo(0, saved.offset);
      document.getElementById(`catalog-card-${saved.id}`)?.focus({ preventScroll: true });
    }
  }, [shownGame, view]);

  // ---- Search field and Ctrl+K ---------------------------------------------------------
  const searchShown = !storefront && (view === "providers" || (view === "library" && selectedGameId === null));
  const shortcutState = useRef({ searchShown, dialogs });
  shortcutState.current = { searchShown, dialogs };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "k") return;
      const { searchShown: shown, dialogs: open } = shortcutState.current;
      if (!shown || open.import || open.archive || open.edit || open.collections) return;
      event.preventDefault();
      searchInput.current?.focus();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  const onSearch = (text: string) => {
    setSearch(text);
    discover.searchChanged();
    setDialogs((open) => (open.remove ? { ...open, remove: false } : open));
  };

  // ---- Views: one hook and one slot each -----------------------------------------------
  const discover = useDiscover({
    view,
    client,
    catalogApi,
    catalog,
    search,
    setSearch,
    focusSearch,
    onOpen: openCatalogGame,
    onRetry: refreshApi,
  });
  resetDiscover.current = discover.reset;
  const wishlistToggle = useWishlistToggle(client, token, showError);
  const storefrontPage = useStorefront({
    open: storefront,
    view,
    selectedGameId,
    backLabel: backLabel(view, storefront?.parent ?? null),
    onBack: goBack,
    onOpenRelated: openRelatedGame,
    client,
    catalogApi,
    catalogList: catalog.data,
    shownDiscoverGame: discover.shownGame,
    library,
    steamPlayer: player,
    steamConnection: steamConnection.data,
    wishlistToggle,
    showError,
  });
  installCandidate.current = storefrontPage.installCandidate;
  // The wall behind the view: the shown Discover page's covers, or the library's (which gives
  // none while one of its games or a storefront page is shown).
  const coverWallUrls = view === "providers" ? (storefront ? NO_COVERS : discover.coverWallUrls) : library.coverWallUrls;
  const steamViews = useSteamViews({
    client,
    catalog: catalogApi,
    token,
    connection: steamConnection,
    achievementStatus,
    profileShown: view === "profile",
    apiDown: health.isError,
    onOpen: openCatalogGame,
    onSignIn: () => openProfileTab("account"),
    showError,
  });
  const updates = useLauncherUpdates(inDesktopShell);
  const settingsArea = useSettingsArea({
    desktop: inDesktopShell,
    discordConfigured: health.data === undefined ? undefined : health.data !== null && typeof health.data.discordApplicationId === "string",
    onImported: (games) => void writeLibrary(queryClient, games),
    updates,
  });
  const profileArea = useProfileArea({
    client,
    session,
    tab: profileTab,
    setTab: setProfileTab,
    onLibrary: () => switchView("library"),
    shown: view === "profile" && storefront === null,
    library,
    connection,
    achievementStatus: achievementStatus.data,
    openCatalogGame,
    steamTab: steamViews.steamTabContent,
    settingsTab: settingsArea.content,
  });

  const shownViews = VIEWS.filter((entry) => entry.key !== "steamStore" || steamViews.storePresent);
  const current = viewInfo(view);
  const CurrentIcon = current.icon;
  const errorHidden = notice?.error === true && dialogs.remove;

  let content: ReactNode;
  let failure: ReactNode = (
    <div className="empty-state" role="alert">
      <h2>This view is unavailable</h2>
      <p>Something in its data could not be shown.</p>
    </div>
  );
  if (storefront) {
    content = storefrontPage.content;
    failure = (
      <div className="empty-state" role="alert">
        <h2>This game’s page is unavailable</h2>
        <button type="button" className="button secondary" onClick={goBack}>
          {backLabel(view, storefront.parent)}
        </button>
      </div>
    );
  } else if (view === "profile") content = profileArea.content;
  else if (view === "library") content = library.content;
  else if (view === "wishlist") content = steamViews.wishlistContent;
  else if (view === "steamStore") content = steamViews.storeContent;
  else {
    content = discover.content;
    failure = (
      <div className="empty-state" role="alert">
        <h2>The catalog is unavailable</h2>
        <button
          type="button"
          className="button secondary"
          onClick={() => {
            setViewAttempt((count) => count + 1);
            refreshApi();
          }}
        >
          Retry
        </button>
      </div>
    );
  }
  const boundaryKey = `${view}:${storefront?.game.id ?? ""}:${viewAttempt}`;

  const frameActions = useMemo<FrameActions>(
    () => ({
      view,
      switchView,
      openProfileTab,
      openCatalogGame,
      openRelatedGame,
      showError,
      showInfo,
      clearNotice,
      setDialogOpen,
      token,
      setSession,
      refuseToken,
      catalog: catalogApi,
    }),
    [
      view,
      switchView,
      openProfileTab,
      openCatalogGame,
      openRelatedGame,
      showError,
      showInfo,
      clearNotice,
      setDialogOpen,
      token,
      setSession,
      refuseToken,
      catalogApi,
    ],
  );

  return (
    <FrameContext.Provider value={frameActions}>
      <div className={compact ? "launcher compact" : "launcher"}>
        <aside className="sidebar">
          <div className="brand">
            <img className="brand-mark" src={logo} alt="" width={41} height={41} />
            <div className="brand-text">
              ZOVA <span>ENGINE</span>
            </div>
          </div>
          <nav className="navigation" aria-label="Launcher">
            {shownViews.map((entry) => {
              const Icon = entry.icon;
              return (
                <button
                  key={entry.key}
                  type="button"
                  aria-current={view === entry.key ? "page" : undefined}
                  title={compact ? entry.label : undefined}
                  onClick={() => (entry.key === "providers" ? onDiscover() : switchView(entry.key))}
                >
                  <Icon size={19} aria-hidden="true" /> <span>{entry.label}</span>
                </button>
              );
            })}
            {inDesktopShell && (
              <button
                type="button"
                title={compact ? "Game overlay" : undefined}
                onClick={() => void native.openGameOverlay().catch(showError)}
              >
                <Layers size={19} aria-hidden="true" /> <span>Game overlay</span>
              </button>
            )}
          </nav>
          {library.rail}
          <div className="sidebar-spacer" />
          <button
            type="button"
            className="sidebar-toggle icon-button"
            aria-label={compact ? "Expand navigation" : "Collapse navigation"}
            title={compact ? "Expand navigation" : "Collapse navigation"}
            onClick={() => setCompact((value) => !value)}
          >
            {compact ? <PanelLeftOpen size={19} aria-hidden="true" /> : <PanelLeftClose size={19} aria-hidden="true" />}
          </button>
          <ApiStatus checking={health.isFetching} online={health.isSuccess} onRefresh={refreshApi} />
        </aside>
        <main className="main-content">
          {wallShown && <CoverWall urls={coverWallUrls} />}
          <CoverBackdrop url={storefront ? storefrontPage.coverUrl : library.backdropUrl} />
          <header className="toolbar">
            <div className="breadcrumb">
              <CurrentIcon size={17} aria-hidden="true" />
              <span>{current.label}</span>
            </div>
            {searchShown && (
              <label className="search">
                <Search size={17} aria-hidden="true" />
                <input
                  ref={searchInput}
                  type="search"
                  value={search}
                  aria-label={view === "library" ? "Search library" : "Search catalog"}
                  placeholder={view === "library" ? "Search library" : "Search catalog"}
                  onChange={(event) => onSearch(event.target.value)}
                />
              </label>
            )}
          </header>
          {!(view === "profile" && profileTab === "settings" && !storefront) && (
            <UpdateNotice updates={updates} onView={() => openProfileTab("settings")} />
          )}
          {notice && !errorHidden && <Notice notice={notice} onDismiss={clearNotice} />}
          <ViewBoundary key={boundaryKey} fallback={failure}>
            {content}
          </ViewBoundary>
        </main>
        {library.overlays}
      </div>
    </FrameContext.Provider>
  );
}
