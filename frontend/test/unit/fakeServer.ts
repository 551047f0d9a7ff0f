import { afterAll, beforeAll, beforeEach } from "vitest";
import { startFakeServer, type FakeServer } from "../fake-server/server.mjs";

/** A fake API server for the calling test file (or describe block): started once, reset before each test. */
export function fakeServerForFile(): { readonly server: FakeServer } {
  const holder = {} as { server: FakeServer };
  beforeAll(async () => {
    holder.server = await startFakeServer();
  });
  afterAll(() => holder.server.close());
  beforeEach(() => holder.server.reset());
  return holder;
}
