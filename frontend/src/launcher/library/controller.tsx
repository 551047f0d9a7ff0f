// The library's state inside the launcher frame: the library list, the one game action at a
// time, the dialogs and their requests, the drop watch, and the screens the frame places.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText, inDesktopShell, type FileDropEvent } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { useFileDrops } from "../../shared/bridge/hooks";
import { ZovaApiError, isEnrichmentPending, type ApiClient } from "../../shared/api/client";
import type { CachedCatalog } from "../../shared/api/cache";
import type { CatalogDetails, CatalogGame } from "../../shared/api/types";
import { catalogDetailsQuery } from "../common/queries";
import type { ViewKey } from "../common/viewKeys";
import { deferredPart } from "../common/deferred";
import { handleDrop } from "./drop";
import { useGameContextMenu } from "./GameContextMenu";
import { InstalledRail } from "./InstalledRail";
import { LibraryGamePage } from "./LibraryGamePage";
import { LibraryGrid, type SavedPosition } from "./LibraryGrid";
import { LibraryHero } from "./LibraryHero";
import { useAfterPaint } from "./virtualRows";
import { collectionList, effectiveFilter, keptGames, launchArguments, libraryCatalogMatches, sortedGames } from "./model";
import type { Library, StorefrontContext } from "../common/library";
import {
  catalogEnrichmentQuery,
  launcherSettingsQuery,
  libraryQuery,
  loadedCatalog,
  steamCatalogQuery,
  writeLibrary,
} from "../common/queries";
import { useGameSessions } from "../../shared/sessions";
import { setGamesRunning } from "../../shared/atRest";
import type { PlayPhase } from "../../shared/PlayControl";
import type { SteamPlayer } from "../../shared/achievements";
import type { LibraryFilter, LibrarySort } from "./types";
import { libraryCover } from "../common/games";
import type { ArchiveInstalled, LocalGame } from "../../shared/native";
import type { ArchiveRequest, ImportRequest } from "../common/requests";

// Deferred parts (common/deferred): loaded after the first view, imported nowhere else.
const ImportGameDialog = deferredPart(() => import("./adding"), "ImportGameDialog");
const ArchiveInstallDialog = deferredPart(() => import("./adding"), "ArchiveInstallDialog");
const DropOverlay = deferredPart(() => import("./adding"), "DropOverlay");
const EditGameDialog = deferredPart(() => import("./dialogs"), "EditGameDialog");
const CollectionsDialog = deferredPart(() => import("./dialogs"), "CollectionsDialog");
const RemoveGameDialog = deferredPart(() => import("./dialogs"), "RemoveGameDialog");

type LibraryDialog = "import" | "archive" | "edit" | "collections" | "remove";

/** No library yet: one list for every render, as the sidebar list follows its list by identity. */
const NO_GAMES: LocalGame[] = [];

/** What the library needs from the frame. */
export interface LibraryFrame {
  view: ViewKey;
  switchView: (view: ViewKey) => void;
  search: string;
  setSearch: (text: string) => void;
  /** Moves the focus to the search field. */
  focusSearch: () => void;
  selectedGameId: string | null;
  setSelectedGameId: (id: string | null) => void;
  storefrontGame: CatalogGame | null;
  /** What a dropped archive installs as while the storefront page is open (the page sets it). */
  installCandidate: { readonly current: ArchiveRequest | undefined };
  closeStorefront: () => void;
  openCatalogGame: (game: CatalogGame) => void;
  libraryPosition: MutableRefObject<SavedPosition | null>;
  notice: { text: string; error: boolean } | null;
  showError: (failure: unknown) => void;
  showInfo: (text: string) => void;
  clearNotice: () => void;
  dialogs: Record<LibraryDialog, boolean>;
  setDialogOpen: (dialog: LibraryDialog, open: boolean) => void;
  client: ApiClient;
  catalogApi: CachedCatalog;
  /** The signed-in player whose Steam progress the achievements show, or none. */
  steamPlayer: SteamPlayer | null;
  /** Shows the Profile view's Settings tab. */
  openSettings: () => void;
}

export function useLibrary(frame: LibraryFrame): Library {
  const queryClient = useQueryClient();
  const { view, selectedGameId, showError, showInfo, clearNotice, setDialogOpen, dialogs } = frame;
  const inLibraryView = view === "library";

  // ---- Data ---------------------------------------------------------------------------------
  const library = useQuery({ ...libraryQuery, enabled: inDesktopShell });
  const games = inDesktopShell ? library.data : undefined;
  const catalog = useQuery({ ...steamCatalogQuery(frame.catalogApi), enabled: false });
  const settings = useQuery({ ...launcherSettingsQuery, enabled: inDesktopShell && (dialogs.import || dialogs.archive) });
  const matches = useMemo(() => libraryCatalogMatches(games, catalog.data), [games, catalog.data]);
  const collections = useMemo(() => collectionList(games ?? []), [games]);
  const [filter, setFilter] = useState<LibraryFilter>("all");
  const [sort, setSort] = useState<LibrarySort>("title");
  const shownFilter = effectiveFilter(filter, collections);

  const selected = selectedGameId === null ? undefined : games?.find((game) => game.id === selectedGameId);
  const match = selected ? matches.get(selected.id) : undefined;
  const enrichmentWanted = inLibraryView && match !== undefined && !match.metadataSource;
  const enrichment = useQuery({ ...catalogEnrichmentQuery(frame.client, match ? [match.id] : []), enabled: enrichmentWanted });
  const enriched = enrichmentWanted && Array.isArray(enrichment.data?.games) && enrichment.data.games[0] ? enrichment.data.games[0] : match;
  const detailsKey: [string, string | undefined] | undefined = selected?.catalogId?.startsWith("steam:")
    ? [selected.catalogId, "Steam"]
    : enriched
      ? [enriched.id, enriched.metadataSource]
      : undefined;
  const details = useQuery({
    ...catalogDetailsQuery(frame.catalogApi, detailsKey?.[0] ?? "", detailsKey?.[1]),
    enabled: inLibraryView && detailsKey !== undefined,
  });
  const detailsData: CatalogDetails | undefined = detailsKey ? details.data : undefined;
  const entry = (detailsData?.game as CatalogGame | undefined) ?? enriched;
  const loadingMetadata =
    catalog.isFetching ||
    (enrichmentWanted && (enrichment.isFetching || isEnrichmentPending(enrichment.data))) ||
    (detailsKey !== undefined && details.isFetching);

  const coverOf = useCallback(
    (game: LocalGame) => libraryCover(game, game.id === selectedGameId ? entry : matches.get(game.id), frame.client.catalogCover),
    [selectedGameId, entry, matches, frame.client],
  );
  const covers = useMemo(() => new Map((games ?? []).map((game) => [game.id, coverOf(game)])), [games, coverOf]);

  // ---- Running games ------------------------------------------------------------------------
  const sessions = useGameSessions(showError);
  const gameRunning = (sessions?.length ?? 0) > 0;
  useEffect(() => setGamesRunning(gameRunning), [gameRunning]);

  // ---- One game action at a time ------------------------------------------------------------
  const busyRef = useRef(false);
  const [busyGame, setBusyGame] = useState<string | null>(null);
  const [launching, setLaunching] = useState<string | null>(null);
  const busy = busyGame !== null;

  const gameAction = useCallback(
    async (game: LocalGame, work: () => Promise<void>, isLaunch = false) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusyGame(game.id);
      if (isLaunch) setLaunching(game.id);
      clearNotice();
      try {
        await work();
      } catch (failure) {
        showError(failure);
      } finally {
        busyRef.current = false;
        setBusyGame(null);
        setLaunching(null);
      }
    },
    [clearNotice, showError],
  );

  const launchState = useRef({ matches, selectedGameId, entry, detailsData });
  launchState.current = { matches, selectedGameId, entry, detailsData };

  const launch = useCallback(
    (game: LocalGame, storefront?: StorefrontContext) =>
      gameAction(
        game,
        async () => {
          const state = launchState.current;
          const isSelected = state.selectedGameId === game.id;
          const args = launchArguments({
            game,
            match: state.matches.get(game.id),
            selected: isSelected ? { entry: state.entry, details: state.detailsData } : undefined,
            storefront,
            cachedDetails: (id) =>
              queryClient
                .getQueriesData({ queryKey: ["catalog-details", id] })
                .map(([, data]) => data)
                .filter((data) => data !== undefined),
          });
          const result = await native.launchGame({ ...args });
          await writeLibrary(queryClient, result.games);
          if (typeof result.activityError === "string") showError(`Started ${game.title}. ${result.activityError}`);
        },
        true,
      ),
    [gameAction, queryClient, showError],
  );

  const favorite = useCallback(
    (game: LocalGame) =>
      void gameAction(game, async () => {
        const list = await native.setGameFavorite({ id: game.id, favorite: !game.favorite });
        await writeLibrary(queryClient, list);
      }),
    [gameAction, queryClient],
  );

  // ---- Dialogs and requests -----------------------------------------------------------------
  const [editId, setEditId] = useState<string | null>(null);
  const [collectionsId, setCollectionsId] = useState<string | null>(null);
  const [removeId, setRemoveId] = useState<string | null>(null);
  const [importRequest, setImportRequest] = useState<ImportRequest | null>(null);
  const [archiveRequest, setArchiveRequest] = useState<ArchiveRequest | null>(null);
  const dialogOpen = dialogs.import || dialogs.archive || dialogs.edit || dialogs.collections || dialogs.remove;

  const open = (dialog: LibraryDialog, set: () => void) => {
    set();
    setDialogOpen(dialog, true);
  };
  const openImport = useCallback(
    (request: ImportRequest) => {
      setImportRequest((current) => current ?? request);
      setDialogOpen("import", true);
    },
    [setDialogOpen],
  );
  const openArchive = useCallback(
    (request: ArchiveRequest) => {
      setArchiveRequest((current) => current ?? request);
      setDialogOpen("archive", true);
    },
    [setDialogOpen],
  );
  const closeImport = () => {
    setImportRequest(null);
    setDialogOpen("import", false);
  };
  const closeArchive = () => {
    setArchiveRequest(null);
    setDialogOpen("archive", false);
  };
  const openEdit = useCallback(
    (game: LocalGame) => {
      setEditId(game.id);
      setDialogOpen("edit", true);
    },
    [setDialogOpen],
  );
  const menu = useGameContextMenu(openEdit);

  const remove = (game: LocalGame) =>
    void gameAction(game, async () => {
      const list = await native.removeGame({ id: game.id });
      await writeLibrary(queryClient, list);
      if (frame.selectedGameId === game.id) frame.setSelectedGameId(null);
      setRemoveId(null);
      setDialogOpen("remove", false);
      showInfo(`Removed ${game.title} from your library.`);
    });

  const resolveTitle = async (catalogId: string): Promise<string | undefined> => {
    if (catalogId.startsWith("steam:")) {
      try {
        const found = await queryClient.fetchQuery(catalogDetailsQuery(frame.catalogApi, catalogId, "Steam"));
        const title = found?.game?.title;
        return typeof title === "string" ? title : undefined;
      } catch (failure) {
        if (failure instanceof ZovaApiError && failure.status === 404) return undefined;
        throw new Error("Steam metadata is unavailable right now. Try again when the API is connected.", { cause: failure });
      }
    }
    const find = (list: CatalogGame[] | undefined) => list?.find((game) => game.id === catalogId)?.title;
    const known = find(loadedCatalog(queryClient));
    if (known) return known;
    const list = await queryClient.fetchQuery({ ...steamCatalogQuery(frame.catalogApi), staleTime: 0 });
    return find(Array.isArray(list) ? list : undefined);
  };

  const onImported = (list: LocalGame[]) => {
    if (frame.view === "library") {
      frame.setSearch("");
      setFilter("all");
    }
    void writeLibrary(queryClient, list);
    closeImport();
    showInfo("Game added to your library.");
  };

  const onArchiveInstalled = (result: ArchiveInstalled, fromStorefront: boolean | undefined) => {
    if (!fromStorefront) frame.switchView("library");
    setFilter("all");
    if (Array.isArray(result.games)) void writeLibrary(queryClient, result.games);
    closeArchive();
    showInfo(`Game added to Library. Installed in ${result.directory}`);
  };

  // ---- Drops ---------------------------------------------------------------------------------
  const [dropOverlay, setDropOverlay] = useState(false);
  const dropState = useRef({ dialogOpen, archiveRequestSet: archiveRequest !== null });
  dropState.current = { dialogOpen, archiveRequestSet: archiveRequest !== null };
  const dropActions = useRef({ showError, openArchive });
  dropActions.current = { showError, openArchive };

  useFileDrops((event: FileDropEvent) => {
    const outcome = handleDrop(event, {
      ...dropState.current,
      candidate: frame.installCandidate.current,
      catalog: loadedCatalog(queryClient),
    });
    if (outcome.overlay !== undefined) setDropOverlay(outcome.overlay);
    if (outcome.error) dropActions.current.showError(outcome.error);
    if (outcome.open) dropActions.current.openArchive(outcome.open);
  });

  // ---- Selection -----------------------------------------------------------------------------
  const select = (game: LocalGame) => {
    if (frame.view !== "library") frame.switchView("library");
    else if (frame.selectedGameId === null) {
      frame.libraryPosition.current = { id: game.id, offset: window.scrollY };
      window.scrollTo(0, 0);
    }
    frame.closeStorefront();
    frame.setSelectedGameId(game.id);
    clearNotice();
    setRemoveId(null);
    setDialogOpen("remove", false);
  };
  const back = () => {
    frame.setSelectedGameId(null);
    clearNotice();
  };

  const phaseOf = (game: LocalGame): PlayPhase =>
    sessions?.find((session) => session.id === game.id)?.phase ?? (launching === game.id ? "launching" : undefined);
  const lookup = (id: string | null) => (id === null ? undefined : games?.find((game) => game.id === id));

  // ---- Screens -------------------------------------------------------------------------------
  const search = frame.search;
  const ordered = useMemo(() => sortedGames(games ?? [], sort), [games, sort]);
  const shown = useMemo(() => keptGames(ordered, { search, filter, collections }), [ordered, search, filter, collections]);
  // The sidebar list follows the search once the grid's frame is painted: a key press in the search
  // redraws the grid first, the list beside it right after. Its list is made anew only when its own
  // search text moves (a new list redraws every row it shows), not at every key before that.
  const [railSearch] = useAfterPaint(search);
  const railGames = useMemo(
    () => keptGames(ordered, { search: railSearch, filter, collections }),
    [railSearch, ordered, filter, collections],
  );
  let content: ReactNode;
  if (selected) {
    content = (
      <LibraryGamePage
        key={selected.id}
        game={selected}
        catalog={entry}
        details={detailsData}
        loadingMetadata={loadingMetadata}
        loadAchievements={frame.catalogApi.gameAchievements}
        steamPlayer={frame.steamPlayer}
        coverUrl={covers.get(selected.id)}
        busy={busy}
        phase={phaseOf(selected)}
        onBack={back}
        onPlay={() => void launch(selected)}
        onSessionError={showError}
        onEdit={() => open("edit", () => setEditId(selected.id))}
        onFavorite={favorite}
        onCollections={() => open("collections", () => setCollectionsId(selected.id))}
        onRemove={() => open("remove", () => setRemoveId(selected.id))}
        onStore={
          entry
            ? () => {
                clearNotice();
                frame.openCatalogGame(entry);
              }
            : undefined
        }
      />
    );
  } else if (games && games.length > 0) {
    content = (
      <LibraryGrid
        games={shown}
        collections={collections}
        filter={shownFilter}
        sort={sort}
        search={frame.search}
        busy={busy}
        covers={covers}
        position={frame.libraryPosition}
        menuRowProps={menu.rowProps}
        onFilter={setFilter}
        onSort={setSort}
        onClearSearch={() => {
          frame.focusSearch();
          frame.setSearch("");
        }}
        onAdd={() => openImport({ title: "" })}
        onOpen={select}
        onFavorite={favorite}
        onEdit={openEdit}
        onCollections={(game) => open("collections", () => setCollectionsId(game.id))}
        onRemove={(game) => open("remove", () => setRemoveId(game.id))}
      />
    );
  } else {
    content = (
      <LibraryHero
        shell={inDesktopShell}
        loading={library.isPending}
        error={library.isError ? errorText(library.error) : undefined}
        onRetry={() => void library.refetch()}
        onAdd={() => openImport({ title: "" })}
        onBrowse={() => frame.switchView("providers")}
      />
    );
  }

  const rail = inDesktopShell ? (
    <InstalledRail
      games={inLibraryView ? railGames : (games ?? NO_GAMES)}
      total={games?.length ?? 0}
      selectedId={inLibraryView ? selectedGameId : null}
      covers={covers}
      menuRowProps={menu.rowProps}
      onAdd={() => openImport({ title: "" })}
      onSelect={select}
    />
  ) : null;

  const editGame = dialogs.edit ? lookup(editId) : undefined;
  const collectionsGame = dialogs.collections ? lookup(collectionsId) : undefined;
  const removeGame = dialogs.remove ? lookup(removeId) : undefined;
  const closeEdit = () => {
    setEditId(null);
    setDialogOpen("edit", false);
  };
  const closeCollections = () => {
    setCollectionsId(null);
    setDialogOpen("collections", false);
  };
  const settingsState = {
    data: settings.data,
    isPending: settings.isPending,
    isError: settings.isError,
    refetch: () => void settings.refetch(),
  };

  const overlays = (
    <>
      {menu.element}
      {editGame && (
        <EditGameDialog
          key={editGame.id}
          game={editGame}
          resolveTitle={resolveTitle}
          onSaved={(list, title) => {
            const key = frame.search.trim().toLowerCase();
            if (key !== "" && !title.toLowerCase().includes(key)) frame.setSearch("");
            void writeLibrary(queryClient, list);
            closeEdit();
          }}
          onClose={closeEdit}
        />
      )}
      {collectionsGame && (
        <CollectionsDialog
          key={collectionsGame.id}
          game={collectionsGame}
          collections={collections}
          onSaved={(list) => {
            void writeLibrary(queryClient, list);
            closeCollections();
          }}
          onClose={closeCollections}
        />
      )}
      {removeGame && (
        <RemoveGameDialog
          key={removeGame.id}
          game={removeGame}
          busy={busy}
          error={frame.notice?.error ? frame.notice.text : undefined}
          onRemove={() => remove(removeGame)}
          onClose={() => {
            setRemoveId(null);
            setDialogOpen("remove", false);
            clearNotice();
          }}
        />
      )}
      {dialogs.import && importRequest && inDesktopShell && (
        <ImportGameDialog request={importRequest} settings={settings.data} onAdded={onImported} onClose={closeImport} />
      )}
      {dialogs.archive && archiveRequest && inDesktopShell && (
        <ArchiveInstallDialog
          request={archiveRequest}
          settings={settingsState}
          onInstalled={(result) => onArchiveInstalled(result, archiveRequest.fromStorefront)}
          onOpenSettings={() => {
            closeArchive();
            frame.openSettings();
          }}
          onClose={closeArchive}
        />
      )}
      {dropOverlay && !dialogOpen && <DropOverlay />}
    </>
  );

  const gridShown = inLibraryView && !frame.storefrontGame && !selected;
  const coverWallUrls = useMemo(() => (gridShown ? (games ?? []).map(coverOf) : []), [gridShown, games, coverOf]);
  return {
    games,
    loading: inDesktopShell && library.isPending,
    matches,
    phaseOf,
    content,
    rail,
    overlays,
    coverWallUrls,
    backdropUrl: inLibraryView && !frame.storefrontGame && selected ? covers.get(selected.id) : undefined,
    openGame: select,
    launch,
    busy,
    dialogOpen,
    archiveRequestSet: archiveRequest !== null,
    openImport,
    openArchive,
  };
}
