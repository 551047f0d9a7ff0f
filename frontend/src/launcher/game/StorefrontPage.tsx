// The page of one catalog game: details, how to get or play it, the wishlist toggle, its
// achievements and the expected FPS on this machine.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { Archive, ArrowDownToLine, ArrowLeft, Bookmark, ExternalLink as ExternalLinkIcon, Plus, X } from "lucide-react";
import type { CatalogDetails, CatalogGame } from "../../shared/api/types";
import { AchievementsPanel, type AchievementsLoader, type SteamPlayer } from "../../shared/achievements";
import { ExternalLinkButton } from "../../shared/ExternalLinkButton";
import { Modal } from "../../shared/Modal";
import { SteamClassifications } from "../../shared/panels";
import { PlayControl, type PlayPhase } from "../../shared/PlayControl";
import { sourceSearchName } from "../../shared/api/config";
import { CoverImage } from "../common/covers";
import { catalogGames, listOf, numberOf, textOf, textsOf } from "../common/fields";
import { BenchmarkPanel } from "./BenchmarkPanel";
import { knownSteamAppId, genresText, isDlcPage, requiredBaseGame } from "./model";
import { ScreenshotGallery, screenshotsOf } from "./ScreenshotGallery";
import "./storefront.css";

export interface StorefrontPageProps {
  game: CatalogGame;
  details: CatalogDetails | undefined;
  loading: boolean;
  coverUrl: string | undefined;
  loadDlc: (signal: AbortSignal) => Promise<CatalogGame[]>;
  onOpenRelated: (game: CatalogGame) => void;
  backLabel: string;
  onBack: () => void;
  onImport?: () => void;
  onArchive?: () => void;
  archiveImportOpen: boolean;
  onPlay?: () => void;
  playBusy: boolean;
  localGameId?: string;
  playPhase: PlayPhase;
  onSessionError: (text: string) => void;
  checkingInstallation: boolean;
  loadAchievements: AchievementsLoader;
  steamPlayer: SteamPlayer | null;
  onWishlist?: () => void;
  wishlisted: boolean;
  onSteamStore?: () => void;
  sourceSearchUrl: string | undefined;
  playtime: string | undefined;
  onError: (failure: unknown) => void;
}

type Tab = "Overview" | "DLC" | "Media" | "Requirements" | "Achievements";

interface Requirement {
  platform: string;
  minimum: string;
  recommended: string;
}

function requirementsOf(value: unknown): Requirement[] {
  return listOf(value).flatMap((entry) => {
    if (typeof entry !== "object" || entry === null) return [];
    const { platform, minimum, recommended } = entry as Record<string, unknown>;
    return [{ platform: textOf(platform), minimum: textOf(minimum), recommended: textOf(recommended) }];
  });
}

function HeroPicture({ url, coverUrl }: { url: string | undefined; coverUrl: string | undefined }) {
  const [failed, setFailed] = useState(false);
  if (!url || failed) return <CoverImage url={coverUrl} fetchPriority="high" />;
  return <img src={url} alt="" fetchPriority="high" referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
}

function DlcList({
  gameId,
  load,
  onOpen,
}: {
  gameId: string;
  load: (signal: AbortSignal) => Promise<CatalogGame[]>;
  onOpen: (game: CatalogGame) => void;
}) {
  const dlc = useQuery({ queryKey: ["storefront-dlc", gameId], queryFn: ({ signal }) => load(signal), staleTime: 60_000 });
  if (dlc.isPending) return <p className="metadata">Loading DLC…</p>;
  if (dlc.isError)
    return (
      <p className="metadata">
        The DLC list is unavailable.{" "}
        <button type="button" className="text-button" onClick={() => void dlc.refetch()}>
          Retry
        </button>
      </p>
    );
  const list = catalogGames(dlc.data);
  if (list.length === 0) return <p className="metadata">No DLC is currently available from Steam.</p>;
  return (
    <ul className="storefront-dlc-list">
      {list.map((entry) => (
        <li key={entry.id}>
          <button type="button" onClick={() => onOpen(entry)}>
            <CoverImage url={typeof entry.coverUrl === "string" ? entry.coverUrl : undefined} />
            <span>{textOf(entry.title)}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function SourcesDialog(props: {
  title: string;
  url: string | undefined;
  onArchive?: () => void;
  onClose: () => void;
  onError: (failure: unknown) => void;
}) {
  return (
    <Modal className="import-dialog storefront-sources" labelledBy="storefront-sources-title" onClose={props.onClose}>
      <div className="dialog-heading">
        <div>
          <h2 id="storefront-sources-title">Download sources</h2>
          <p className="note">{props.title}</p>
        </div>
        <button type="button" className="icon-button" aria-label="Close download sources" data-autofocus onClick={props.onClose}>
          <X size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="dialog-actions">
        {props.onArchive && (
          <button
            type="button"
            className="button secondary"
            onClick={() => {
              props.onClose();
              props.onArchive?.();
            }}
          >
            <Archive size={16} aria-hidden="true" /> Install an archive
          </button>
        )}
        {props.url && (
          <ExternalLinkButton url={props.url} onError={props.onError}>
            Search on {sourceSearchName}
          </ExternalLinkButton>
        )}
      </div>
    </Modal>
  );
}

export function StorefrontPage(props: StorefrontPageProps) {
  const { game, details, loading } = props;
  const dlcPage = isDlcPage(details, game);
  const title = textOf(game.title);
  const [tab, setTab] = useState<Tab>("Overview");
  const [sourcesOpen, setSourcesOpen] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    heading.current?.focus({ preventScroll: true });
  }, []);
  const archiveImportOpen = props.archiveImportOpen;
  useEffect(() => {
    if (archiveImportOpen) setSourcesOpen(false);
  }, [archiveImportOpen]);

  const screenshots = screenshotsOf(details?.screenshots);
  const hasDlcTab = !dlcPage && Array.isArray(details?.dlcAppIds) && details.dlcAppIds.length > 0;
  const tabs: Tab[] = [
    "Overview",
    ...(hasDlcTab ? (["DLC"] as Tab[]) : []),
    "Media",
    "Requirements",
    ...(dlcPage ? [] : (["Achievements"] as Tab[])),
  ];
  const shownTab = tabs.includes(tab) ? tab : "Overview";
  const detailsAppId = knownSteamAppId(details?.steamAppId);
  const base = requiredBaseGame(details);
  const genres = genresText(game);
  const developers = textsOf(details?.developers).length > 0 ? textsOf(details?.developers) : textsOf(game.developers);
  const publishers = textsOf(details?.publishers).length > 0 ? textsOf(details?.publishers) : textsOf(game.publishers);
  const platforms = textsOf(details?.platforms);
  const year = numberOf(game.releaseYear);
  const line = [genres, textsOf(details?.developers).join(", "), year === undefined ? "" : String(year)]
    .filter((part) => part !== "")
    .join(" · ");
  const summary = textOf(details?.summary) || textOf(game.summary);
  const description = textOf(details?.description);
  const about = summary || description || (loading ? "Loading game details…" : "A description is unavailable.");
  const metadataSource = textOf(game.metadataSource);
  const mediaSource = textOf(game.mediaSource);
  const coverAuthor = textOf(game.coverAuthor);
  const credits = [
    metadataSource ? `Metadata from ${metadataSource}` : "",
    description && metadataSource !== "Steam" ? "Description from Steam" : "",
    screenshots.length > 0 ? "Screenshots from Steam" : "",
    mediaSource && props.coverUrl ? `Cover from ${mediaSource}${coverAuthor ? ` by ${coverAuthor}` : ""}` : "",
  ].filter((part) => part !== "");
  const facts: Array<[string, string]> = (
    [
      ["Genres", genres],
      ["Release year", year === undefined ? "" : String(year)],
      ["Developers", developers.join(", ")],
      ["Publishers", publishers.join(", ")],
      ["Platforms", platforms.join(", ")],
    ] as Array<[string, string]>
  ).filter(([, value]) => value !== "");

  const searchUrl = props.sourceSearchUrl;
  let actions: ReactNode;
  if (props.checkingInstallation) {
    actions = (
      <p className="game-session-status" role="status">
        Checking your library…
      </p>
    );
  } else if (props.onPlay) {
    actions = (
      <PlayControl
        id={props.localGameId ?? game.id}
        title={title}
        phase={props.playPhase}
        busy={props.playBusy}
        onPlay={props.onPlay}
        onError={props.onSessionError}
      />
    );
  } else {
    actions = (
      <>
        {searchUrl && (
          <button type="button" className="button primary" onClick={() => setSourcesOpen(true)}>
            <ArrowDownToLine size={16} aria-hidden="true" /> Find sources
          </button>
        )}
        {props.onArchive && (
          <button type="button" className="button secondary" onClick={props.onArchive}>
            <Archive size={16} aria-hidden="true" /> Install archive
          </button>
        )}
        {props.onImport && (
          <button type="button" className="button secondary" onClick={props.onImport}>
            <Plus size={16} aria-hidden="true" /> Add installed game
          </button>
        )}
      </>
    );
  }

  let section: ReactNode;
  if (shownTab === "Overview") {
    section = (
      <>
        <h2 className="section-heading">{dlcPage ? "About this DLC" : "About the game"}</h2>
        <p className="storefront-text">{about}</p>
        {screenshots.length > 0 && <ScreenshotGallery screenshots={screenshots.slice(0, 3)} title={title} featured />}
        {summary && description && summary !== description && (
          <details className="storefront-description">
            <summary>Full description</summary>
            <p className="storefront-text">{description}</p>
          </details>
        )}
        {facts.length > 0 && (
          <dl className="storefront-facts">
            {facts.map(([name, value]) => (
              <div key={name}>
                <dt>{name}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        )}
        <SteamClassifications game={game} details={details} />
        {credits.length > 0 && <p className="metadata catalog-credit">{credits.join(" · ")}</p>}
      </>
    );
  } else if (shownTab === "DLC") {
    section = (
      <>
        <h2 className="section-heading">Downloadable content</h2>
        <DlcList gameId={game.id} load={props.loadDlc} onOpen={props.onOpenRelated} />
      </>
    );
  } else if (shownTab === "Media") {
    section = (
      <>
        <h2 className="section-heading">Screenshots</h2>
        {screenshots.length > 0 ? (
          <ScreenshotGallery screenshots={screenshots} title={title} />
        ) : (
          <p className="metadata">{loading ? "Loading screenshots…" : "No screenshots are available."}</p>
        )}
      </>
    );
  } else if (shownTab === "Requirements") {
    const requirements = requirementsOf(details?.requirements);
    section = (
      <>
        <h2 className="section-heading">System requirements</h2>
        {requirements.length > 0 ? (
          <div className="storefront-requirements">
            {requirements.map((requirement, index) => (
              <div key={index} className="storefront-panel">
                <h3>{requirement.platform}</h3>
                {requirement.minimum && <p className="storefront-text">{requirement.minimum}</p>}
                {requirement.recommended && <p className="storefront-text">{requirement.recommended}</p>}
              </div>
            ))}
          </div>
        ) : (
          <p className="metadata">{loading ? "Loading requirements…" : "The publisher’s requirements are unavailable."}</p>
        )}
      </>
    );
  } else {
    section = <AchievementsPanel appId={detailsAppId} loading={loading} load={props.loadAchievements} player={props.steamPlayer} />;
  }

  return (
    <article className="catalog-storefront" aria-labelledby="storefront-title">
      <div className="storefront-layout">
        <header className="storefront-hero">
          <div className="storefront-hero-art">
            <HeroPicture url={screenshots[0]?.full} coverUrl={props.coverUrl} />
          </div>
          <div className="storefront-hero-text">
            <button type="button" className="button secondary" onClick={props.onBack}>
              <ArrowLeft size={16} aria-hidden="true" /> {props.backLabel}
            </button>
            {dlcPage && <span className="storefront-badge">DLC</span>}
            <h1 id="storefront-title" ref={heading} tabIndex={-1}>
              {title}
            </h1>
            {line !== "" && <p className="storefront-line">{line}</p>}
            {base && (
              <button type="button" className="text-button" onClick={() => props.onOpenRelated(base)}>
                Requires {base.title}
              </button>
            )}
            <div className="storefront-actions">
              {actions}
              {props.onWishlist && (
                <button type="button" className="button secondary" aria-pressed={props.wishlisted} onClick={props.onWishlist}>
                  <Bookmark size={16} fill={props.wishlisted ? "currentColor" : "none"} aria-hidden="true" />
                  {props.wishlisted ? "Saved to Wishlist" : "Add to Wishlist"}
                </button>
              )}
              {props.onSteamStore && (
                <button
                  type="button"
                  className={!props.onPlay && !searchUrl ? "button primary" : "button secondary"}
                  onClick={props.onSteamStore}
                >
                  <ExternalLinkIcon size={16} aria-hidden="true" /> View on Steam
                </button>
              )}
              {props.onPlay && searchUrl && (
                <button type="button" className="button secondary" onClick={() => setSourcesOpen(true)}>
                  Sources
                </button>
              )}
              {props.playtime && <span className="storefront-playtime">{props.playtime}</span>}
            </div>
            {props.onArchive && <p className="metadata">Drop a game archive anywhere in the launcher to install it.</p>}
          </div>
        </header>
        <nav className="storefront-sections" aria-label="Storefront sections">
          {tabs.map((name) => (
            <button key={name} type="button" aria-current={shownTab === name ? "true" : undefined} onClick={() => setTab(name)}>
              {name}
            </button>
          ))}
        </nav>
        <div className="storefront-body">
          <section className="storefront-content" aria-label={shownTab}>
            {section}
          </section>
          {!dlcPage && (
            <aside className="storefront-side">
              <BenchmarkPanel steamAppId={detailsAppId} loading={loading} onError={props.onError} />
            </aside>
          )}
        </div>
      </div>
      {sourcesOpen && (
        <SourcesDialog
          title={title}
          url={searchUrl}
          onArchive={props.onArchive}
          onClose={() => setSourcesOpen(false)}
          onError={props.onError}
        />
      )}
    </article>
  );
}
