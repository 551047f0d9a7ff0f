// Records the pages read from the API's answers.

export interface SteamLabel {
  id: number | string;
  name: string;
}

export interface CatalogGame {
  id: string;
  title: string;
  steamAppId?: number;
  coverUrl?: string;
  summary: string;
  genre: string;
  genres?: string[];
  releaseYear?: number;
  contentType?: "game" | "dlc";
  metadataSource?: string;
  mediaSource?: string;
  coverAuthor?: string;
  developers?: string[];
  publishers?: string[];
  steamCategories?: SteamLabel[];
  steamTags?: SteamLabel[];
}

export interface CatalogDetails {
  game?: CatalogGame;
  steamAppId?: number;
  contentType?: "game" | "dlc";
  summary?: string;
  description?: string;
  screenshots?: Array<{ thumbnail: string; full: string }>;
  requirements?: Array<{ platform: string; minimum?: string; recommended?: string }>;
  developers?: string[];
  publishers?: string[];
  platforms?: string[];
  steamCategories?: SteamLabel[];
  steamTags?: SteamLabel[];
  dlcAppIds?: unknown[];
  baseGame?: Partial<CatalogGame> & { steamAppId?: number; title?: string };
}

export interface CatalogEnrichment {
  games: CatalogGame[];
  pending?: unknown;
}

export interface Achievement {
  id: string;
  name: string;
  description?: string;
  iconUrl?: string;
  globalPercent?: number;
  hidden?: boolean;
}

export interface Health {
  discordApplicationId?: string;
}

export interface SteamFeatured {
  curated: CatalogGame[];
  popular: CatalogGame[];
}

export interface LauncherSignIn {
  id: string;
  secret: string;
  code: string;
  expiresInSeconds: number;
}

export interface LauncherSignInPoll {
  status: string;
  token?: string;
}

export interface Friend {
  id: string;
  displayName: string;
  username: string;
  status: "incoming" | "outgoing" | "friend";
}

export interface Dashboard {
  profile: { displayName: string; username: string; createdAt: string };
  achievements: Array<{ id: string; name: string; description: string; unlockedAt: string | null }>;
  friends: Friend[];
}

export type AppearanceImage = { source: "upload"; dataUrl: string } | { source: "steam"; id: string } | null;

export interface ProfileAppearance {
  avatar?: AppearanceImage;
  frame?: AppearanceImage;
  background?: AppearanceImage;
  banner?: AppearanceImage;
  backgroundMotion?: unknown;
}

export interface SteamConnection {
  steamId: string;
  syncedAt?: string;
  profileSyncVersion?: number;
  statisticsConfigured?: boolean;
  issues?: unknown;
  games?: unknown[];
  ownedGames?: number;
  friendCount?: number;
  level?: number;
  badges?: unknown[];
  showcase?: unknown;
  inventory?: unknown;
  wishlist?: unknown[];
}

export interface SteamProgress {
  achievements: Array<{ id: string; achieved: boolean; unlockedAt?: string }>;
}

export interface SteamAchievementStatus {
  unlocked: number;
  totalAchievements: number;
  synced: number;
  totalGames: number;
  pending: number;
  unavailable: number;
  games: Array<{ appId: number; title: string; unlocked: number; total: number }>;
}

export interface SteamShowcase {
  badgeId: string | null;
  backgroundId: string | null;
}

export interface WishlistItem {
  id: string;
  title: string;
}
