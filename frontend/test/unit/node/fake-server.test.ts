import { spawn } from "node:child_process";
import path from "node:path";
import { once } from "node:events";
import { describe, expect, it } from "vitest";

const script = path.resolve(import.meta.dirname, "../../fake-server/server.mjs");

describe("the fake server's command line", () => {
  it("serves the API and the web site with CORS, takes control calls, and stops on SIGTERM", async () => {
    const child = spawn(process.execPath, [script, "--api-port", "0", "--web-port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
    let output = "";
    child.stdout.setEncoding("utf8");
    await new Promise<void>((resolve) => {
      child.stdout.on("data", (chunk: string) => {
        output += chunk;
        if (output.includes("web site listening")) resolve();
      });
    });
    const api = /API listening on (http:\/\/127\.0\.0\.1:\d+)\/api\/v1/.exec(output)![1];
    const web = /web site listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output)![1];
    try {
      const health = await fetch(`${api}/api/v1/health`);
      expect(health.headers.get("access-control-allow-origin")).toBe("*");
      expect(await health.json()).toEqual({ discordApplicationId: "112233445566778899" });

      const preflight = await fetch(`${api}/api/v1/accounts/me`, { method: "OPTIONS" });
      expect(preflight.status).toBe(204);
      expect(preflight.headers.get("access-control-allow-headers")).toBe("Authorization, Content-Type");
      expect(preflight.headers.get("access-control-allow-methods")).toBe("GET, POST, PUT, PATCH, DELETE");

      const refused = await fetch(`${api}/api/v1/accounts/me`);
      expect(refused.status).toBe(401);
      expect(refused.headers.get("access-control-allow-origin")).toBe("*");

      await fetch(`${api}/__test/fail`, { method: "POST", body: JSON.stringify({ route: "catalog", fault: { status: 502, times: 1 } }) });
      expect((await fetch(`${api}/api/v1/catalog`)).status).toBe(502);
      expect((await fetch(`${api}/api/v1/catalog`)).status).toBe(200);

      // sign-in: begin on the API, approve from the web site's page, poll on the API
      const begin = (await (await fetch(`${api}/api/v1/accounts/launcher`, { method: "POST" })).json()) as Record<string, unknown>;
      expect(begin).toMatchObject({ expiresInSeconds: 600 });
      expect(String(begin.code)).toMatch(/^[A-Z0-9]{10}$/);
      const page = await fetch(`${web}/account?launcher=${begin.id}&channel=nightly`);
      expect(await page.text()).toContain(String(begin.id));
      await fetch(`${web}/__test/approve`, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: `id=${begin.id}`,
      });
      const poll = await fetch(`${api}/api/v1/accounts/launcher/poll`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ id: begin.id, secret: begin.secret }),
      });
      const approved = (await poll.json()) as { status: string; token: string };
      expect(approved.status).toBe("approved");
      expect(approved.token).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect((await fetch(`${api}/api/v1/accounts/me`, { headers: { Authorization: `Bearer ${approved.token}` } })).status).toBe(200);

      const wrongSecret = await fetch(`${api}/api/v1/accounts/launcher/poll`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ id: begin.id, secret: "nope" }),
      });
      expect(wrongSecret.status).toBe(404);
    } finally {
      child.kill("SIGTERM");
    }
    const [code] = await once(child, "exit");
    expect(code).toBe(0);
  });
});

describe("the page server", () => {
  it("points a built page at another origin in one pass, and leaves other files alone", async () => {
    const { mkdtempSync, writeFileSync, mkdirSync, rmSync } = await import("node:fs");
    const { tmpdir } = await import("node:os");
    const { startFakeServer } = await import("../../fake-server/server.mjs");
    const dist = mkdtempSync(path.join(tmpdir(), "zova-dist-"));
    mkdirSync(path.join(dist, "assets"));
    // One pair's result is another's text to replace: replaced again, the web origin would move on.
    writeFileSync(path.join(dist, "index.html"), '<script>go("http://127.0.0.1:3000/api/v1")</script>');
    writeFileSync(path.join(dist, "assets", "app.js"), 'const a="http://127.0.0.1:3000",w="https://web.example";');
    writeFileSync(path.join(dist, "assets", "data.bin"), "http://127.0.0.1:3000");
    const server = await startFakeServer({
      port: 0,
      distDir: dist,
      rewrite: [
        ["https://web.example", "http://127.0.0.1:3000"],
        ["http://127.0.0.1:3000", "http://127.0.0.1:30001"],
      ],
    });
    try {
      expect(await (await fetch(`${server.origin}/`)).text()).toBe('<script>go("http://127.0.0.1:30001/api/v1")</script>');
      expect(await (await fetch(`${server.origin}/assets/app.js`)).text()).toBe(
        'const a="http://127.0.0.1:30001",w="http://127.0.0.1:3000";',
      );
      expect(await (await fetch(`${server.origin}/assets/data.bin`)).text()).toBe("http://127.0.0.1:3000");
    } finally {
      await server.close();
      rmSync(dist, { recursive: true, force: true });
    }
  });
});

describe("the control routes", () => {
  it("take route names, and refuse a path or an unknown name with the names they take", async () => {
    const { startFakeServer } = await import("../../fake-server/server.mjs");
    const server = await startFakeServer({ port: 0 });
    const control = (route: string, body: unknown) =>
      fetch(`${server.origin}/__test/${route}`, { method: "POST", body: JSON.stringify(body) });
    const health = async () => (await fetch(`${server.apiBaseUrl}/health`)).json();
    try {
      const cases: Array<[string, unknown, RegExp]> = [
        [
          "set",
          { route: "/api/v1/health", body: {} },
          /^Unknown route "\/api\/v1\/health" \(the path of the route "health"; give its name\): name one of health, /,
        ],
        ["set", { route: "health?x=1", body: {} }, /the path of the route "health"/],
        ["set", { route: "logout", body: {} }, /^Unknown route "logout" \(answered from the server's own state, not a fixture\)/],
        ["set", { body: {} }, /^No route given: name one of health, .*, enrichmentPlan, missingImages$/],
        ["fail", { route: "catalog/details/x", fault: { status: 500 } }, /the path of the route "catalogDetails"/],
        ["fail", { route: "nope", fault: { status: 500 } }, /^Unknown route "nope": name one of health, .*removeFriend$/],
        ["clear-faults", { route: "nope" }, /^Unknown route "nope"/],
      ];
      for (const [route, body, text] of cases) {
        const answer = await control(route, body);
        expect(answer.status, `${route} ${JSON.stringify(body)}`).toBe(400);
        expect(((await answer.json()) as { message: string }).message).toMatch(text);
      }
      expect(await health()).toEqual({ discordApplicationId: "112233445566778899" });
      expect(() => server.set("/api/v1/health", {})).toThrow(/the path of the route "health"/);
      expect(() => server.fail("health", { status: 503 })).not.toThrow();
      expect((await fetch(`${server.apiBaseUrl}/health`)).status).toBe(503);
      server.clearFaults();

      expect((await control("set", { route: "health", body: { discordApplicationId: "1" } })).status).toBe(200);
      expect(await health()).toEqual({ discordApplicationId: "1" });
      const unknown = await fetch(`${server.origin}/__test/nope`, { method: "POST" });
      expect(unknown.status).toBe(404);
      expect(((await unknown.json()) as { message: string }).message).toMatch(
        /^Unknown control route \/__test\/nope: one of \/__test\/log, /,
      );
    } finally {
      await server.close();
    }
  });
});
