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
  const api = await startFakeServer({ port: Number(process.env.ZOVA_E2E_API_PORT ?? 3000) });
  const page = await startFakeServer({ port: 0, distDir });
  servers = [api, page];
  project.provide("apiOrigin", api.origin);
  project.provide("pageOrigin", page.origin);
}

export async function teardown() {
  await Promise.all(servers.map((server) => server.close()));
}
