export interface FakeRequest {
  method: string;
  path: string;
  origin: string | null;
  authorization: string | null;
  contentType: string | null;
  cacheControl: string | null;
  pragma: string | null;
  body: string;
  json: unknown;
  /** The parts of a multipart/form-data body. */
  parts?: FakePart[];
  time: number;
}

export interface FakePart {
  name: string | undefined;
  filename: string | null;
  contentType: string | null;
  size: number;
  /** The first 12 bytes, in hex. */
  magic: string;
  /** The value of a part that is not a file. */
  text?: string;
}

export interface FakeFault {
  status?: number;
  body?: unknown;
  raw?: string;
  delayMs?: number;
  redirect?: boolean | string;
  close?: boolean;
  times?: number;
}

export interface FakeServer {
  origin: string;
  url: string;
  webOrigin: string;
  apiBaseUrl: string;
  port: number;
  log: FakeRequest[];
  set(route: string, body: unknown): void;
  fail(route: string, fault: FakeFault): void;
  clearFaults(route?: string): void;
  setExpiresInSeconds(seconds: number): void;
  approve(id?: string): string | undefined;
  issueToken(): string;
  signIns: Map<string, { id: string; secret: string; code: string; expiresAt: number; approved: boolean; token?: string }>;
  requests(name?: string): FakeRequest[];
  reset(): void;
  close(): Promise<void>;
}

export const ROUTE_NAMES: string[];
export const TINY_PNG: Buffer;
export function startFakeServer(options?: {
  port?: number;
  webPort?: number;
  host?: string;
  distDir?: string;
  rewrite?: Array<[string, string]>;
  expiresInSeconds?: number;
}): Promise<FakeServer>;
