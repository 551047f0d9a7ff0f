// A library game's page: its art, play control, facts and tabs (overview, files, achievements).
import { useEffect, useRef, useState } from "react";
import { ArrowLeft, ArrowRight, FolderOpen, FolderPlus, Gamepad2, Pencil, Trash } from "lucide-react";
import type { CatalogDetails, CatalogGame } from "../../shared/api/types";
import { launchDirectory, steamIdOf } from "./model";
import { validSteamAppId } from "../../shared/games";
import { AchievementsPanel, type AchievementsLoader, type SteamPlayer } from "../../shared/achievements";
import { SteamClassifications } from "../../shared/panels";
import { PlayControl, type PlayPhase } from "../../shared/PlayControl";
import type { LocalGame } from "../../shared/native";
import { FavoriteButton } from "./FavoriteButton";

type GameTab = "overview" | "files" | "achievements";

const lastPlayedFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

function joined(list: unknown): string {
  return Array.isArray(list) ? list.filter((item) => typeof item === "string" && item !== "").join(", ") : "";
}

export interface LibraryGamePageProps {
  game: LocalGame;
  catalog: CatalogGame | undefined;
  details: CatalogDetails | undefined;
  loadingMetadata: boolean;
  loadAchievements: AchievementsLoader;
  steamPlayer: SteamPlayer | null;
  coverUrl: string | undefined;
  busy: boolean;
  phase: PlayPhase;
  onBack: () => void;
  onPlay: () => void;
  onSessionError: (text: string) => void;
  onEdit: () => void;
  onFavorite: (game: LocalGame) => void;
  onCollections: () => void;
  onRemove: () => void;
  onStore?: () => void;
}

export function LibraryGamePage(props: LibraryGamePageProps) {
  const { game, catalog, details, busy } = props;
  const [tab, setTab] = useState<GameTab>("overview");
  const [coverFailed, setCoverFailed] = useState(false);
  const title = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    title.current?.focus({ preventScroll: true });
  }, []);
  useEffect(() => setCoverFailed(false), [props.coverUrl]);

  const genres = joined(catalog?.genres) || (typeof catalog?.genre === "string" ? catalog.genre : "");
  const description =
    (typeof details?.description === "string" && details.description) ||
    (typeof catalog?.summary === "string" && catalog.summary) ||
    (props.loadingMetadata ? "Looking up game details…" : "A description is unavailable for this game.");
  const developers = joined(details?.developers) || joined(catalog?.developers);
  const publishers = joined(details?.publishers) || joined(catalog?.publishers);
  const coverShows = props.coverUrl !== undefined && !coverFailed;
  const credits: string[] = [];
  if (typeof details?.description === "string" && details.description) credits.push("Metadata from Steam");
  else if (catalog?.metadataSource) credits.push(`Metadata from ${catalog.metadataSource}`);
  if (coverShows && catalog?.mediaSource)
    credits.push(`Artwork from ${catalog.mediaSource}${catalog.coverAuthor ? ` by ${catalog.coverAuthor}` : ""}`);
  const played = game.lastPlayedAt !== null && game.lastPlayedAt !== undefined ? new Date(game.lastPlayedAt * 1000) : null;
  const appId = validSteamAppId(details?.steamAppId) ?? steamIdOf(game.catalogId);
  const directory = launchDirectory(game.executable);

  return (
    <article className="library-workspace" aria-labelledby="library-game-title">
      <div>
        <button type="button" className="button secondary" onClick={props.onBack}>
          <ArrowLeft size={16} aria-hidden="true" /> Back to Library
        </button>
      </div>
      <header className="library-game-hero">
        <div className="library-game-cover">
          {coverShows ? (
            <img src={props.coverUrl} alt="" fetchPriority="high" referrerPolicy="no-referrer" onError={() => setCoverFailed(true)} />
          ) : (
            <Gamepad2 size={52} strokeWidth={1.25} aria-hidden="true" />
          )}
        </div>
        <div className="library-game-heading">
          <span className="library-local-label">
            <span aria-hidden="true" />
            In library
          </span>
          <h1 id="library-game-title" ref={title} tabIndex={-1}>
            {game.title}
          </h1>
          {genres && <p className="metadata">{genres}</p>}
        </div>
      </header>
      <div className="game-page-actions">
        <PlayControl id={game.id} title={game.title} phase={props.phase} busy={busy} onPlay={props.onPlay} onError={props.onSessionError} />
        <button type="button" className="button secondary" disabled={busy} onClick={props.onEdit}>
          <Pencil size={16} aria-hidden="true" /> Edit game
        </button>
        <button type="button" className="button secondary" disabled={busy} onClick={props.onCollections}>
          <FolderPlus size={16} aria-hidden="true" /> Collections
        </button>
        <FavoriteButton game={game} busy={busy} onFavorite={props.onFavorite} />
      </div>
      <dl className="library-game-facts">
        <div>
          <dt>Last played</dt>
          <dd>{played ? <time dateTime={played.toISOString()}>{lastPlayedFormat.format(played)}</time> : "Never"}</dd>
        </div>
        <div>
          <dt>Installation</dt>
          <dd>Local executable</dd>
        </div>
      </dl>
      <nav className="library-game-sections" aria-label="Game details">
        <button type="button" aria-current={tab === "overview" ? "true" : undefined} onClick={() => setTab("overview")}>
          Overview
        </button>
        <button type="button" aria-current={tab === "files" ? "true" : undefined} onClick={() => setTab("files")}>
          <FolderOpen size={15} aria-hidden="true" /> Game files
        </button>
        <button type="button" aria-current={tab === "achievements" ? "true" : undefined} onClick={() => setTab("achievements")}>
          Achievements
        </button>
        {props.onStore && (
          <button type="button" onClick={props.onStore}>
            Store page <ArrowRight size={15} aria-hidden="true" />
          </button>
        )}
      </nav>
      <div className="library-game-body">
        <div className="library-game-main">
          {tab === "overview" && (
            <section aria-labelledby="library-about-title">
              <h2 id="library-about-title" className="section-heading">
                About the game
              </h2>
              <p className="library-game-description">{description}</p>
              <dl className="library-game-facts">
                {typeof catalog?.releaseYear === "number" && (
                  <div>
                    <dt>Release year</dt>
                    <dd>{catalog.releaseYear}</dd>
                  </div>
                )}
                {developers && (
                  <div>
                    <dt>Developer</dt>
                    <dd>{developers}</dd>
                  </div>
                )}
                {publishers && (
                  <div>
                    <dt>Publisher</dt>
                    <dd>{publishers}</dd>
                  </div>
                )}
              </dl>
              <SteamClassifications game={catalog} details={details} />
              {credits.length > 0 && <p className="metadata">{credits.join(" · ")}</p>}
            </section>
          )}
          {tab === "files" && (
            <section aria-labelledby="library-files-title">
              <h2 id="library-files-title" className="section-heading">
                Game files
              </h2>
              <dl className="library-game-facts">
                <div>
                  <dt>Executable</dt>
                  <dd className="dialog-path">{game.executable}</dd>
                </div>
                {directory && (
                  <div>
                    <dt>Launch directory</dt>
                    <dd className="dialog-path">{directory}</dd>
                  </div>
                )}
              </dl>
              <button type="button" className="button secondary" disabled={busy} onClick={props.onRemove}>
                <Trash size={16} aria-hidden="true" /> Remove from Library
              </button>
            </section>
          )}
          {tab === "achievements" && (
            <AchievementsPanel
              appId={appId}
              gameId={game.id}
              live={false}
              loading={props.loadingMetadata}
              load={props.loadAchievements}
              player={props.steamPlayer}
            />
          )}
        </div>
        <aside className="library-local-copy" aria-labelledby="library-local-copy-title">
          <h2 id="library-local-copy-title">
            <FolderOpen size={16} aria-hidden="true" /> Local copy
          </h2>
          <p className="dialog-path">{game.executable}</p>
          {tab === "overview" && (
            <button type="button" className="text-button" onClick={() => setTab("files")}>
              Manage game
            </button>
          )}
        </aside>
      </div>
    </article>
  );
}
