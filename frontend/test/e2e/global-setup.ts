import type { TestProject } from "vitest/node";
import { startFakeServer, type FakeServer } from "../fake-server/server.mjs";

declare module "vitest" {
  export interface ProvidedContext {
    apiOrigin: string;
    pageOrigin: string;
  }
}

let servers: FakeServer[] = [];

export async function setup(project: TestProject) {
  const distDir = process.env.ZOVA_E2E_DIST;
  if (!distDir) throw new Error("Run the Chromium tests with npm run test:e2e");
  // The API on a free port; the page server writes its origin in place of the ones the build baked.
  const api = await startFakeServer({ port: 0 });
  const baked = (process.env.ZOVA_E2E_ORIGINS ?? "http://127.0.0.1:3000").split(/\s+/).filter(Boolean);
  const page = await startFakeServer({ port: 0, distDir, rewrite: baked.map((origin) => [origin, api.origin] as [string, string]) });
  servers = [api, page];
  project.provide("apiOrigin", api.origin);
  project.provide("pageOrigin", page.origin);
}

export async function teardown() {
  await Promise.all(servers.map((server) => server.close()));
}
