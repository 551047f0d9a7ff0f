// A fake of the maker's HTTP API and web site, in plain Node with no dependencies.
// Used by the unit tests (startFakeServer on port 0), the browser tests and the
// real-window tests (CLI: node server.mjs --api-port 3000 [--web-port N] [--dist DIR]).
//
// Every answer carries CORS headers (errors too). Every request is logged. Any route can be
// told to answer a given body, to fail with a status and a JSON, non-JSON or empty body, to
// wait first, to redirect, or to close the socket without an answer. Control routes live
// under /__test/ only.

import http from "node:http";
import { deflateSync } from "node:zlib";
import { randomBytes, randomUUID } from "node:crypto";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const API = "/api/v1";

// 1×1 opaque slate-grey PNG used for every cover and achievement icon.
export const TINY_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mPQMbACAAEiAJdiGRE0AAAAAElFTkSuQmCC",
  "base64",
);

// A small PNG of one diagonal colour ramp, so pictures in screenshots show their placement.
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export function rampPng(width, height, from, to) {
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = [0];
    for (let x = 0; x < width; x += 1) {
      const t = (x / width + y / height) / 2;
      for (let c = 0; c < 3; c += 1) row.push(Math.round(from[c] + (to[c] - from[c]) * t));
    }
    rows.push(Buffer.from(row));
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(Buffer.concat(rows))),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// Screenshot pictures by number: three distinct ramps.
const SCREENSHOT_PNGS = [
  rampPng(160, 90, [40, 60, 120], [180, 255, 57]),
  rampPng(160, 90, [120, 40, 90], [250, 190, 80]),
  rampPng(160, 90, [20, 90, 90], [120, 200, 255]),
];

const GENRES = ["Action", "RPG", "Strategy", "Racing", "Puzzle", "Shooter", "Adventure", "Simulation"];

function catalogFixture() {
  const games = [];
  for (let i = 0; i < 36; i += 1) {
    const appId = 1000 + i * 10;
    games.push({
      id: i % 6 === 5 ? `zova-original-${i}` : `steam:${appId}`,
      title: `${["Neon", "Iron", "Silent", "Crimson", "Hollow", "Solar"][i % 6]} ${["Drift", "Harbor", "Signal", "Frontier", "Echo", "Vault"][Math.floor(i / 6) % 6]}`,
      ...(i % 6 === 5 ? {} : { steamAppId: appId }),
      ...(i % 7 === 3 ? {} : { coverUrl: `https://cdn.example.invalid/cover/${i}.jpg` }),
      summary: `A fixture game number ${i} for the launcher tests.`,
      genre: GENRES[i % GENRES.length],
      genres: [GENRES[i % GENRES.length]],
      releaseYear: 2010 + (i % 15),
      contentType: i % 9 === 8 ? "dlc" : "game",
      ...(i % 2 === 0 ? { metadataSource: "Steam" } : {}),
    });
  }
  // Search cases: accents, trade-mark signs, studios and Steam labels, a duplicate Steam app id,
  // a game with a benchmark and its DLC.
  const studio = (developers, publishers) => ({ developers, publishers });
  games.push(
    {
      id: "zova-pokemon",
      title: "Pokémon Legends",
      summary: "Catch them in the fixture.",
      genre: "Adventure",
      genres: ["Adventure"],
      releaseYear: 2011,
      contentType: "game",
      ...studio(["Pocket Fixture"], ["Fixture Publishing"]),
    },
    {
      id: "steam:620",
      title: "Portal™ 2",
      steamAppId: 620,
      summary: "Thinking with portals.",
      genre: "Puzzle",
      genres: ["Puzzle"],
      releaseYear: 2011,
      contentType: "game",
      metadataSource: "Steam",
      ...studio(["Valve Fixture"], ["Valve Fixture"]),
      steamCategories: [
        { id: 2, name: "Single-player" },
        { id: 9, name: "Co-op" },
      ],
      steamTags: [{ id: 1664, name: "Puzzle" }],
    },
    {
      id: "steam:400",
      title: "Portal",
      steamAppId: 400,
      summary: "The first test chamber.",
      genre: "Puzzle",
      genres: ["Puzzle"],
      releaseYear: 2007,
      contentType: "game",
      ...studio(["Valve Fixture"], ["Valve Fixture"]),
    },
    {
      id: "steam:1091500",
      title: "Cyberpunk 2077",
      steamAppId: 1091500,
      coverUrl: "https://cdn.example.invalid/cover/cyberpunk.jpg",
      summary: "An open-world action adventure in Night City.",
      genre: "RPG",
      genres: ["RPG", "Action"],
      releaseYear: 2020,
      contentType: "game",
      metadataSource: "Steam",
      mediaSource: "Steam",
      ...studio(["CD PROJEKT RED"], ["CD PROJEKT RED"]),
      steamCategories: [{ id: 2, name: "Single-player" }],
      steamTags: [
        { id: 4182, name: "Open World" },
        { id: 1742, name: "Story Rich" },
      ],
    },
    {
      id: "zova-cyberpunk-copy",
      title: "Cyberpunk 2077 Collection",
      steamAppId: 1091500,
      summary: "The same app under a second catalog id.",
      genre: "RPG",
      genres: ["RPG"],
      releaseYear: 2020,
      contentType: "game",
    },
    {
      id: "steam:2138330",
      title: "Cyberpunk 2077: Phantom Liberty",
      steamAppId: 2138330,
      coverUrl: "https://cdn.example.invalid/cover/phantom.jpg",
      summary: "A spy-thriller expansion.",
      genre: "RPG",
      genres: ["RPG"],
      releaseYear: 2023,
      contentType: "dlc",
      metadataSource: "Steam",
      ...studio(["CD PROJEKT RED"], ["CD PROJEKT RED"]),
    },
  );
  return games;
}

const REQUIREMENTS = [
  {
    platform: "Windows",
    minimum: "Minimum: 64-bit processor\nMemory: 12 GB RAM\nGraphics: GTX 1060 6GB",
    recommended: "Recommended: <b>RTX 2060 SUPER</b>\nMemory: 16 GB RAM",
  },
];

function defaultFixtures() {
  const catalog = catalogFixture();
  // An enrichment plan: {pending: answers that stay pending, games: {id: fields}}; set with /__test/set.
  let plan = null;
  return {
    health: { discordApplicationId: "112233445566778899" },
    catalog,
    set enrichmentPlan(value) {
      plan = value && typeof value === "object" ? { pending: Number(value.pending) || 0, games: value.games ?? {} } : null;
    },
    catalogEnrichment: (req) => {
      const ids = (req.query.get("ids") ?? "").split(",").filter(Boolean);
      const games = catalog.filter((game) => ids.includes(game.id));
      if (!plan) return { games, pending: false };
      if (plan.pending > 0) {
        plan.pending -= 1;
        return { games, pending: plan.pending + 1 };
      }
      return { games: games.map((game) => ({ ...game, ...(plan.games[game.id] ?? {}) })) };
    },
    catalogDetails: (req) => {
      const game = catalog.find((entry) => entry.id === req.params.id);
      const appId = game?.steamAppId;
      const rich = appId === 1091500;
      const dlc = game?.contentType === "dlc";
      return {
        ...(game ? { game } : {}),
        ...(appId ? { steamAppId: appId } : {}),
        contentType: game?.contentType ?? "game",
        summary: game?.summary ?? "",
        description: rich ? "Night City is a megalopolis obsessed with power, glamour and body modification." : "Fixture description.",
        screenshots: rich
          ? [0, 1, 2].map((n) => ({ thumbnail: `${req.apiBase}/catalog/screenshot/${n}`, full: `${req.apiBase}/catalog/screenshot/${n}` }))
          : [],
        requirements: rich ? REQUIREMENTS : [],
        developers: rich || dlc ? ["CD PROJEKT RED"] : ["Fixture Studio"],
        publishers: rich || dlc ? ["CD PROJEKT RED"] : ["Fixture Publishing"],
        platforms: ["windows", "linux"],
        dlcAppIds: rich ? [2138330] : [],
        ...(dlc
          ? { baseGame: { steamAppId: 1091500, title: "Cyberpunk 2077", coverUrl: "https://cdn.example.invalid/cover/cyberpunk.jpg" } }
          : {}),
      };
    },
    catalogDlc: (req) => (req.params.id === "steam:1091500" ? catalog.filter((game) => game.id === "steam:2138330") : []),
    gameAchievements: (req) => [
      {
        id: "FIRST_STEPS",
        name: "First steps",
        description: "Start the game.",
        iconUrl: "https://cdn.example.invalid/a.png",
        globalPercent: 91.5,
        hidden: false,
      },
      { id: "SECRET/END", name: "The end", hidden: true, globalPercent: 3.25, appId: Number(req.params.appId) },
    ],
    steamFeatured: { curated: catalog.slice(0, 4), popular: catalog.slice(4, 10) },
    dashboard: {
      profile: { displayName: "Test Pilot", username: "testpilot", createdAt: "2025-03-01T12:00:00Z" },
      achievements: [],
      friends: [],
    },
    profileAppearance: { avatar: null, frame: null, background: null, banner: null },
    steam: { connection: null },
    linkSteam: { url: "https://steamcommunity.com/openid/login?openid.mode=checkid_setup" },
    syncSteam: {
      steamId: "76561190000000000",
      syncedAt: "2026-01-01T00:00:00Z",
      games: [],
      ownedGames: 0,
      friendCount: 0,
      level: 1,
      badges: [],
      inventory: [],
      wishlist: [],
    },
    steamProgress: (req) =>
      req.params.appId === "1091500"
        ? {
            achievements: [
              { id: "FIRST_STEPS", achieved: true, unlockedAt: "2026-01-02T10:00:00Z" },
              { id: "SECRET/END", achieved: false },
            ],
          }
        : { achievements: [] },
    steamAchievements: { unlocked: 0, totalAchievements: 0, synced: 0, totalGames: 0, pending: 0, unavailable: 0, games: [] },
    syncSteamAchievements: { queued: true },
    setSteamShowcase: (req) => ({ badgeId: req.json?.badgeId ?? null, backgroundId: req.json?.backgroundId ?? null }),
  };
}

// Routes: [name, method, pattern]. Pattern segments starting with ":" are parameters.
const ROUTES = [
  ["health", "GET", "health"],
  ["catalogEnrichment", "GET", "catalog/enrichment"],
  ["steamFeatured", "GET", "catalog/steam-featured"],
  ["catalogDetails", "GET", "catalog/details/:id"],
  ["catalogDlc", "GET", "catalog/dlc/:id"],
  ["achievementIcon", "GET", "catalog/achievements/:appId/icon/:id"],
  ["screenshot", "GET", "catalog/screenshot/:id"],
  ["gameAchievements", "GET", "catalog/achievements/:appId"],
  ["cover", "GET", "catalog/cover/:id"],
  ["catalog", "GET", "catalog"],
  ["beginLauncherSignIn", "POST", "accounts/launcher"],
  ["pollLauncherSignIn", "POST", "accounts/launcher/poll"],
  ["logout", "POST", "accounts/logout"],
  ["dashboard", "GET", "accounts/me"],
  ["profileAppearance", "GET", "accounts/me/appearance"],
  ["updateProfileAppearance", "PATCH", "accounts/me/appearance"],
  ["steam", "GET", "accounts/steam"],
  ["disconnectSteam", "DELETE", "accounts/steam"],
  ["linkSteam", "POST", "accounts/steam/link"],
  ["syncSteam", "POST", "accounts/steam/sync"],
  ["steamProgress", "GET", "accounts/steam/progress/:appId"],
  ["steamAchievements", "GET", "accounts/steam/achievements"],
  ["syncSteamAchievements", "POST", "accounts/steam/achievements/sync"],
  ["setSteamShowcase", "PUT", "accounts/steam/showcase"],
  ["wishlist", "GET", "accounts/wishlist"],
  ["addWish", "PUT", "accounts/wishlist"],
  ["removeWish", "DELETE", "accounts/wishlist/:id"],
  ["requestFriend", "POST", "accounts/friends"],
  ["acceptFriend", "POST", "accounts/friends/:id/accept"],
  ["removeFriend", "DELETE", "accounts/friends/:id"],
];

const PUBLIC_ROUTES = new Set([
  "health",
  "catalog",
  "catalogEnrichment",
  "catalogDetails",
  "catalogDlc",
  "gameAchievements",
  "achievementIcon",
  "cover",
  "screenshot",
  "steamFeatured",
  "beginLauncherSignIn",
  "pollLauncherSignIn",
]);

export const ROUTE_NAMES = ROUTES.map(([name]) => name);

// Routes whose answer comes from the server's own state (sign-ins, the wishlist, friends, pictures),
// not from a fixture: /__test/set has nothing to change there.
const OWN_ANSWERS = new Set([
  "screenshot",
  "cover",
  "achievementIcon",
  "logout",
  "addWish",
  "removeWish",
  "requestFriend",
  "acceptFriend",
  "removeFriend",
  "updateProfileAppearance",
  "disconnectSteam",
]);

// What /__test/set takes: the routes answered from a fixture, and two settings that are no route's
// answer (the enrichment plan, and the ids whose cover and achievement icon answer 404).
const SETTABLE = [...ROUTE_NAMES.filter((name) => !OWN_ANSWERS.has(name)), "enrichmentPlan", "missingImages"];

/** Why `route` is not one of `known` (route names), or undefined when it is. */
function unknownRoute(route, known) {
  if (typeof route === "string" && known.includes(route)) return undefined;
  if (route === undefined) return `No route given: name one of ${known.join(", ")}`;
  let hint = "";
  if (typeof route === "string") {
    const relative = route
      .split("?")[0]
      .replace(/^\/+/, "")
      .replace(/^api\/v1\//, "");
    const byPath = matchRoute("GET", `${API}/${relative}`)?.name;
    if (byPath) hint = ` (the path of the route "${byPath}"; give its name)`;
    else if (OWN_ANSWERS.has(route)) hint = " (answered from the server's own state, not a fixture)";
  }
  return `Unknown route ${JSON.stringify(route)}${hint}: name one of ${known.join(", ")}`;
}

/** Throws when `route` is not one of `known`. */
function checkRoute(route, known) {
  const refused = unknownRoute(route, known);
  if (refused) throw new UnknownRouteError(refused);
}

class UnknownRouteError extends Error {}

function matchRoute(method, rawPath) {
  if (!rawPath.startsWith(`${API}/`)) return undefined;
  const parts = rawPath.slice(API.length + 1).split("/");
  let methodMismatch;
  for (const [name, routeMethod, pattern] of ROUTES) {
    const wanted = pattern.split("/");
    if (wanted.length !== parts.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < wanted.length && ok; i += 1) {
      if (wanted[i].startsWith(":")) {
        try {
          params[wanted[i].slice(1)] = decodeURIComponent(parts[i]);
        } catch {
          ok = false;
        }
        if (parts[i] === "") ok = false;
      } else if (wanted[i] !== parts[i]) ok = false;
    }
    if (!ok) continue;
    if (routeMethod !== method) {
      methodMismatch = name;
      continue;
    }
    return { name, params };
  }
  return methodMismatch ? { name: methodMismatch, params: {}, wrongMethod: true } : undefined;
}

const CONTROL_ROUTES = [
  "/__test/log",
  "/__test/reset",
  "/__test/set",
  "/__test/fail",
  "/__test/clear-faults",
  "/__test/approve",
  "/__test/token",
  "/__test/sign-ins",
];

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Headers": "Authorization, Content-Type",
  "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE",
  "Access-Control-Max-Age": "600",
};

function send(res, status, body, type = "application/json") {
  if (res.headersSent || res.destroyed) return;
  let bytes;
  if (body === undefined) bytes = Buffer.alloc(0);
  else if (Buffer.isBuffer(body)) bytes = body;
  else if (type === "application/json") bytes = Buffer.from(JSON.stringify(body));
  else bytes = Buffer.from(String(body));
  res.writeHead(status, { ...CORS, "Content-Type": type, "Content-Length": bytes.length, "Cache-Control": "no-store" });
  res.end(bytes);
}

/** The parts of a multipart/form-data body: name, filename, type, size, the first 12 bytes (hex) and the bytes. */
function multipartParts(contentType, body) {
  const match = /^multipart\/form-data;.*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType);
  if (!match) return undefined;
  const boundary = Buffer.from(`--${match[1] ?? match[2]}`);
  const parts = [];
  let at = body.indexOf(boundary);
  while (at !== -1) {
    const start = at + boundary.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(boundary, start);
    if (next === -1) break;
    const chunk = body.subarray(start + 2, next - 2);
    const split = chunk.indexOf("\r\n\r\n");
    const head = chunk.subarray(0, split).toString("utf8");
    const bytes = chunk.subarray(split + 4);
    const name = /name="([^"]*)"/.exec(head)?.[1];
    const filename = /filename="([^"]*)"/.exec(head)?.[1];
    const type = /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? null;
    const part = {
      name,
      filename: filename ?? null,
      contentType: type,
      size: bytes.length,
      magic: bytes.subarray(0, 12).toString("hex"),
      text: filename === undefined ? bytes.toString("utf8") : undefined,
    };
    Object.defineProperty(part, "bytes", { value: Buffer.from(bytes), enumerable: false });
    parts.push(part);
    at = next;
  }
  return parts;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function signInCode() {
  const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  const bytes = randomBytes(10);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
}

/**
 * Starts the fake server. Options: port (0 for any), webPort (a second port for the web
 * site, same state), host, distDir (serve a built page at "/" for paths outside the API),
 * rewrite (pairs [from, to]: texts replaced in the page's HTML, scripts and styles, so that a
 * page built for one API origin talks to this server), expiresInSeconds for new sign-in requests.
 */
export async function startFakeServer(options = {}) {
  const host = options.host ?? "127.0.0.1";
  let fixtures = defaultFixtures();
  let faults = new Map(); // route name -> [{status, body, raw, delayMs, redirect, close, times}]
  const log = [];
  const signIns = new Map(); // id -> {secret, code, expiresAt, approved, token}
  const tokens = new Set();
  // Tokens issued before the last reset: a request still in flight from an earlier test is refused
  // quietly, so it neither shows up in the log nor uses up a fault meant for the current test.
  const retired = new Set();
  let wishlist = [];
  let friends = [];
  let appearance = null; // the stored appearance once an update arrived
  let expiresInSeconds = options.expiresInSeconds ?? 600;
  const distDir = options.distDir ? path.resolve(options.distDir) : undefined;
  const rewrite = options.rewrite ?? [];

  function issueToken() {
    const token = randomBytes(32).toString("base64url");
    tokens.add(token);
    return token;
  }

  function approve(id) {
    const entry = id ? signIns.get(id) : [...signIns.values()].at(-1);
    if (!entry) return undefined;
    entry.approved = true;
    entry.token ??= issueToken();
    return entry.token;
  }

  function takeFault(name) {
    const list = faults.get(name);
    if (!list || list.length === 0) return undefined;
    const fault = list[0];
    if (fault.times !== undefined) {
      fault.times -= 1;
      if (fault.times <= 0) list.shift();
    }
    return fault;
  }

  async function readBody(req) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    return Buffer.concat(chunks);
  }

  async function handleApi(req, res, route, entry) {
    const fault = takeFault(route.name);
    if (fault?.delayMs) await sleep(fault.delayMs);
    if (res.destroyed) return;
    if (fault?.close) {
      req.socket.destroy();
      return;
    }
    if (fault?.redirect) {
      res.writeHead(302, { ...CORS, Location: fault.redirect === true ? `${API}/health` : fault.redirect, "Content-Length": 0 });
      res.end();
      return;
    }
    if (fault?.status) {
      if (fault.raw !== undefined) send(res, fault.status, fault.raw, "text/plain");
      else send(res, fault.status, fault.body);
      return;
    }
    if (route.wrongMethod) {
      send(res, 405, { message: "Method not allowed" });
      return;
    }
    const name = route.name;
    const authorization = req.headers.authorization ?? "";
    const bearer = authorization.startsWith("Bearer ") ? authorization.slice(7) : undefined;
    if (!PUBLIC_ROUTES.has(name) && (!bearer || !tokens.has(bearer))) {
      send(res, 401, { message: "Your session expired. Sign in again." });
      return;
    }
    const request = { params: route.params, query: entry.query, json: entry.json, bearer, apiBase: `http://${req.headers.host}${API}` };

    switch (name) {
      case "screenshot":
        send(res, 200, SCREENSHOT_PNGS[Number(route.params.id) % SCREENSHOT_PNGS.length] ?? TINY_PNG, "image/png");
        return;
      case "cover":
      case "achievementIcon":
        if (fixtures.missingImages?.includes(route.params.id)) send(res, 404, { message: "Not found" });
        else send(res, 200, TINY_PNG, "image/png");
        return;
      case "beginLauncherSignIn": {
        const id = randomUUID();
        const record = {
          id,
          secret: randomBytes(24).toString("base64url"),
          code: signInCode(),
          expiresAt: Date.now() + expiresInSeconds * 1000,
          approved: false,
        };
        signIns.set(id, record);
        if (fixtures.beginLauncherSignIn !== undefined) {
          send(
            res,
            200,
            typeof fixtures.beginLauncherSignIn === "function"
              ? fixtures.beginLauncherSignIn(request, record)
              : fixtures.beginLauncherSignIn,
          );
          return;
        }
        send(res, 200, { id, secret: record.secret, code: record.code, expiresInSeconds });
        return;
      }
      case "pollLauncherSignIn": {
        const record = signIns.get(entry.json?.id);
        if (!record || record.secret !== entry.json?.secret || Date.now() >= record.expiresAt) {
          send(res, 404, { message: "This sign-in request was not found or has expired." });
          return;
        }
        if (fixtures.pollLauncherSignIn !== undefined) {
          send(
            res,
            200,
            typeof fixtures.pollLauncherSignIn === "function" ? fixtures.pollLauncherSignIn(request, record) : fixtures.pollLauncherSignIn,
          );
          return;
        }
        send(res, 200, record.approved ? { status: "approved", token: record.token } : { status: "pending" });
        return;
      }
      case "logout":
        tokens.delete(bearer);
        send(res, 204);
        return;
      case "wishlist":
        send(res, 200, fixtures.wishlist !== undefined ? fixtures.wishlist : wishlist);
        return;
      case "addWish":
        // The API takes a string id and a well-formed string title of at most 200 UTF-16 units.
        if (
          !entry.json ||
          typeof entry.json.id !== "string" ||
          typeof entry.json.title !== "string" ||
          entry.json.title.length > 200 ||
          !entry.json.title.isWellFormed()
        ) {
          send(res, 400, { message: "The wishlist title is not valid." });
          return;
        }
        if (!wishlist.some((w) => w.id === entry.json.id)) wishlist.push({ id: entry.json.id, title: entry.json.title });
        send(res, 204);
        return;
      case "removeWish":
        wishlist = wishlist.filter((w) => w.id !== route.params.id);
        send(res, 204);
        return;
      case "requestFriend":
        if (entry.json && typeof entry.json.username === "string") {
          friends.push({ id: randomUUID(), displayName: entry.json.username, username: entry.json.username, status: "outgoing" });
        }
        send(res, 204);
        return;
      case "acceptFriend":
        friends = friends.map((f) => (f.id === route.params.id ? { ...f, status: "friend" } : f));
        send(res, 204);
        return;
      case "removeFriend":
        friends = friends.filter((f) => f.id !== route.params.id);
        send(res, 204);
        return;
      case "dashboard": {
        const base = typeof fixtures.dashboard === "function" ? fixtures.dashboard(request) : fixtures.dashboard;
        // an answer of another shape (set by a test) goes out as it is
        send(
          res,
          200,
          base !== null && typeof base === "object" && !Array.isArray(base) && (base.friends === undefined || Array.isArray(base.friends))
            ? { ...base, friends: [...(base.friends ?? []), ...friends] }
            : base,
        );
        return;
      }
      case "updateProfileAppearance": {
        const base = appearance ?? {
          ...(typeof fixtures.profileAppearance === "function" ? fixtures.profileAppearance(request) : fixtures.profileAppearance),
        };
        for (const part of entry.parts ?? []) {
          if (part.name === "displayName") continue;
          if (part.name === "backgroundMotion") base.backgroundMotion = part.text === "on";
          else if (["avatar", "frame", "background", "banner"].includes(part.name)) {
            if (part.filename !== null)
              base[part.name] = { source: "upload", dataUrl: `data:${part.contentType};base64,${part.bytes.toString("base64")}` };
            else base[part.name] = part.text === "" ? null : { source: "steam", id: part.text };
          }
        }
        appearance = base;
        send(res, 204);
        return;
      }
      case "profileAppearance":
        send(
          res,
          200,
          appearance ??
            (typeof fixtures.profileAppearance === "function" ? fixtures.profileAppearance(request) : fixtures.profileAppearance),
        );
        return;
      case "syncSteam": {
        const connection = typeof fixtures.syncSteam === "function" ? fixtures.syncSteam(request) : fixtures.syncSteam;
        fixtures.steam = { connection };
        send(res, 200, connection);
        return;
      }
      case "disconnectSteam":
        fixtures.steam = { connection: null };
        send(res, 204);
        return;
      default: {
        const fixture = fixtures[name];
        if (fixture === undefined) {
          send(res, 404, { message: "Not found" });
          return;
        }
        send(res, 200, typeof fixture === "function" ? fixture(request) : fixture);
      }
    }
  }

  function accountPage(res, query) {
    const launcher = query.get("launcher") ?? "";
    const channel = query.get("channel") ?? "";
    const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>ZOVA account</title></head>
<body><h1>ZOVA account (test site)</h1><p>Launcher request: <code>${escapeHtml(launcher)}</code></p><p>Channel: ${escapeHtml(channel)}</p>
<form method="post" action="/__test/approve"><input type="hidden" name="id" value="${escapeHtml(launcher)}"><button>Approve</button></form></body></html>`;
    send(res, 200, html, "text/html; charset=utf-8");
  }

  async function serveDist(res, rawPath) {
    if (!distDir) return false;
    let relative;
    try {
      relative = decodeURIComponent(rawPath);
    } catch {
      return false;
    }
    const target = path.resolve(distDir, `.${relative}`);
    if (target !== distDir && !target.startsWith(distDir + path.sep)) return false;
    let file = target;
    try {
      if ((await stat(file)).isDirectory()) file = path.join(file, "index.html");
    } catch {
      file = path.join(distDir, "index.html");
    }
    try {
      let bytes = await readFile(file);
      if (rewrite.length > 0 && [".html", ".js", ".css"].includes(path.extname(file))) {
        // One pass, so that a replacement is never matched again by a later pair.
        const targets = new Map(rewrite);
        const pattern = new RegExp(
          [...targets.keys()]
            .sort((a, b) => b.length - a.length)
            .map((from) => from.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
            .join("|"),
          "g",
        );
        bytes = Buffer.from(
          bytes.toString("utf8").replace(pattern, (found) => targets.get(found)),
          "utf8",
        );
      }
      send(res, 200, bytes, MIME[path.extname(file)] ?? "application/octet-stream");
      return true;
    } catch {
      return false;
    }
  }

  async function handleControl(req, res, rawPath, body) {
    let json;
    const text = body.toString("utf8");
    if ((req.headers["content-type"] ?? "").includes("application/x-www-form-urlencoded")) {
      json = Object.fromEntries(new URLSearchParams(text));
    } else {
      try {
        json = text ? JSON.parse(text) : {};
      } catch {
        json = {};
      }
    }
    switch (rawPath) {
      case "/__test/log":
        send(res, 200, log);
        return;
      case "/__test/reset":
        control.reset();
        send(res, 200, { ok: true });
        return;
      case "/__test/set":
      case "/__test/fail":
      case "/__test/clear-faults":
        try {
          if (rawPath === "/__test/set") control.set(json.route, json.body);
          else if (rawPath === "/__test/fail") control.fail(json.route, json.fault ?? {});
          else control.clearFaults(json.route);
        } catch (refused) {
          if (!(refused instanceof UnknownRouteError)) throw refused;
          send(res, 400, { message: refused.message });
          return;
        }
        send(res, 200, { ok: true });
        return;
      case "/__test/approve":
        send(res, 200, { token: approve(json.id) ?? null });
        return;
      case "/__test/token":
        send(res, 200, { token: issueToken() });
        return;
      case "/__test/sign-ins":
        send(
          res,
          200,
          [...signIns.values()].map(({ id, code, approved, expiresAt }) => ({ id, code, approved, expiresAt })),
        );
        return;
      default:
        send(res, 404, { message: `Unknown control route ${rawPath}: one of ${CONTROL_ROUTES.join(", ")}` });
    }
  }

  const handler = async (req, res) => {
    const rawUrl = req.url ?? "/";
    const queryAt = rawUrl.indexOf("?");
    const rawPath = queryAt === -1 ? rawUrl : rawUrl.slice(0, queryAt);
    const query = new URLSearchParams(queryAt === -1 ? "" : rawUrl.slice(queryAt + 1));
    const started = Date.now();
    try {
      if (req.method === "OPTIONS") {
        log.push({
          method: "OPTIONS",
          path: rawUrl,
          origin: req.headers.origin ?? null,
          requestHeaders: req.headers["access-control-request-headers"] ?? null,
          time: started,
        });
        res.writeHead(204, CORS);
        res.end();
        return;
      }
      const body = await readBody(req);
      const bearerAt = (req.headers.authorization ?? "").startsWith("Bearer ") ? req.headers.authorization.slice(7) : undefined;
      if (bearerAt !== undefined && retired.has(bearerAt)) {
        send(res, 401, { message: "This token belongs to an earlier test." });
        return;
      }
      if (rawPath.startsWith("/__test/")) {
        await handleControl(req, res, rawPath, body);
        return;
      }
      const text = body.toString("utf8");
      let json;
      if ((req.headers["content-type"] ?? "").startsWith("application/json")) {
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
      }
      const entry = {
        parts: multipartParts(req.headers["content-type"] ?? "", body),
        method: req.method,
        path: rawUrl,
        origin: req.headers.origin ?? null,
        authorization: req.headers.authorization ?? null,
        contentType: req.headers["content-type"] ?? null,
        cacheControl: req.headers["cache-control"] ?? null,
        pragma: req.headers.pragma ?? null,
        body: text,
        json,
        query,
        time: started,
      };
      log.push(entry);
      const route = matchRoute(req.method, rawPath);
      if (route) {
        await handleApi(req, res, route, entry);
        return;
      }
      if (req.method === "GET" && (rawPath === "/account" || rawPath === "/account/")) {
        accountPage(res, query);
        return;
      }
      if (req.method === "GET" && (await serveDist(res, rawPath))) return;
      send(res, 404, { message: "Not found" });
    } catch (failure) {
      send(res, 500, { message: `Fake server failure: ${failure?.message ?? failure}` });
    }
  };

  async function listen(port) {
    const server = http.createServer(handler);
    server.keepAliveTimeout = 1000;
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, host, () => {
        server.off("error", reject);
        resolve();
      });
    });
    return server;
  }

  // One state, one or two ports: the API, and optionally the web site on its own origin.
  const servers = [await listen(options.port ?? 0)];
  if (options.webPort !== undefined) servers.push(await listen(options.webPort));
  const { port } = servers[0].address();
  const origin = `http://${host}:${port}`;
  const webOrigin = servers[1] ? `http://${host}:${servers[1].address().port}` : origin;

  const control = {
    origin,
    url: origin,
    webOrigin,
    apiBaseUrl: `${origin}${API}`,
    port,
    log,
    /**
     * Answers `route` (a route's name, not its path) with `body` (a value, or a function of the
     * request) from now on; throws for a name it does not take.
     */
    set(route, body) {
      checkRoute(route, SETTABLE);
      fixtures[route] = body;
    },
    /**
     * Makes `route` (a route's name) fail: {status, body} (JSON), {status, raw} (non-JSON text),
     * {status} (empty), {delayMs} (then answer normally), {redirect: true | url}, {close: true};
     * `times` limits it. Throws for an unknown route.
     */
    fail(route, fault) {
      checkRoute(route, ROUTE_NAMES);
      const list = faults.get(route) ?? [];
      list.push({ ...fault });
      faults.set(route, list);
    },
    /** Ends the faults of `route` (a route's name), or of every route without one. */
    clearFaults(route) {
      if (!route) {
        faults = new Map();
        return;
      }
      checkRoute(route, ROUTE_NAMES);
      faults.delete(route);
    },
    setExpiresInSeconds(seconds) {
      expiresInSeconds = seconds;
    },
    approve,
    issueToken,
    signIns,
    requests(name) {
      return log.filter(
        (entry) => entry.method !== "OPTIONS" && (name === undefined || matchRoute(entry.method, entry.path.split("?")[0])?.name === name),
      );
    },
    reset() {
      for (const token of tokens) retired.add(token);
      tokens.clear();
      fixtures = defaultFixtures();
      faults = new Map();
      log.length = 0;
      signIns.clear();
      wishlist = [];
      friends = [];
      appearance = null;
      expiresInSeconds = options.expiresInSeconds ?? 600;
    },
    close() {
      return Promise.all(
        servers.map(
          (server) =>
            new Promise((resolve) => {
              server.close(() => resolve());
              server.closeAllConnections();
            }),
        ),
      ).then(() => undefined);
    },
  };
  return control;
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 1) {
    const key = argv[i];
    const value = argv[i + 1];
    if (key === "--api-port") args.apiPort = Number(value);
    else if (key === "--web-port") args.webPort = Number(value);
    else if (key === "--dist") args.dist = value;
    else if (key === "--host") args.host = value;
    else continue;
    i += 1;
  }
  return args;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = parseArgs(process.argv.slice(2));
  const fake = await startFakeServer({ port: args.apiPort ?? 3000, webPort: args.webPort, host: args.host, distDir: args.dist });
  console.log(`ZOVA fake API listening on ${fake.origin}${API}`);
  if (fake.webOrigin !== fake.origin) console.log(`ZOVA fake web site listening on ${fake.webOrigin}`);
  const stop = async () => {
    await fake.close();
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
