import { afterEach, describe, expect, it, vi } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import indexHtml from "../../../index.html?raw";
import { inlineBuildSettings } from "../../../build-settings";
import { apiBaseUrl } from "../../../src/shared/api/config";

// The early script of index.html as the build writes it (with this test run's settings, the ones
// the page's modules are built with), run as the page runs it: before any module.
function runEarlyScript(hash = "") {
  const body = /<script>([\s\S]*?)<\/script>/.exec(inlineBuildSettings(indexHtml, { ...process.env }))?.[1];
  if (!body) throw new Error("index.html has no inline script");
  new Function("location", body)({ hash });
}

function fakeShell(answers: Record<string, (args?: Record<string, unknown>) => Promise<unknown>>) {
  const calls: string[] = [];
  const ipc = {
    label: "main",
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      calls.push(`${cmd} ${JSON.stringify(args ?? {})}`);
      return answers[cmd]?.(args) ?? Promise.resolve(null);
    },
    channel: () => ({ id: 1, toJSON: () => ({ $channel: 1 }), dispose: () => {} }),
    listen: () => Promise.resolve(() => {}),
  };
  Object.assign(window, { __ZOVA_SHELL__: true, __ZOVA_IPC__: ipc });
  return calls;
}

afterEach(() => {
  for (const key of ["__ZOVA_SHELL__", "__ZOVA_IPC__", "__ZOVA_EARLY__"]) Reflect.deleteProperty(window, key);
  vi.resetModules();
});

describe("early answers", () => {
  it("are sent before the modules load and each is taken once, by a call with the same arguments", async () => {
    let round = 0;
    const calls = fakeShell({
      list_games: () => Promise.resolve([`games ${++round}`]),
      get_settings: () => Promise.reject("settings unreadable"),
      load_account_session: (args) => Promise.resolve(`token for ${String(args?.apiUrl)} ${++round}`),
    });
    runEarlyScript();
    const session = `load_account_session ${JSON.stringify({ apiUrl: apiBaseUrl })}`;
    expect(calls).toEqual(["list_games {}", session, "get_settings {}"]);

    const { invokeCommand } = await import("../../../src/shared/bridge/bridge");
    // Another API address is another question: it goes to the shell and leaves the early answer.
    await expect(invokeCommand("load_account_session", { apiUrl: "https://other.example/api/v1" })).resolves.toBe(
      "token for https://other.example/api/v1 3",
    );
    await expect(invokeCommand("list_games")).resolves.toEqual(["games 1"]);
    await expect(invokeCommand("load_account_session", { apiUrl: apiBaseUrl })).resolves.toBe(`token for ${apiBaseUrl} 2`);
    await expect(invokeCommand("get_settings")).rejects.toBe("settings unreadable");
    expect(calls).toHaveLength(4);
    // Later calls, and calls with other arguments, go to the shell.
    await expect(invokeCommand("list_games")).resolves.toEqual(["games 4"]);
    await expect(invokeCommand("load_account_session", { apiUrl: apiBaseUrl })).resolves.toBe(`token for ${apiBaseUrl} 5`);
    await expect(invokeCommand("get_settings", { fresh: true })).rejects.toBe("settings unreadable");
    expect(calls.slice(4)).toEqual(["list_games {}", session, 'get_settings {"fresh":true}']);
  });

  it("carry the API address the page uses, written in by the build", () => {
    const html = inlineBuildSettings(indexHtml, { VITE_ZOVA_API_BASE_URL: "https://api.zova.example/" });
    expect(html).toContain('["load_account_session", { apiUrl: "https://api.zova.example/api/v1" }]');
    expect(html).not.toContain("%ZOVA_API_BASE_URL%");
    expect(() => inlineBuildSettings(html, {})).toThrow(/no place for the API address/);
    expect(() => inlineBuildSettings(indexHtml, { VITE_ZOVA_API_BASE_URL: "http://api.zova.example" })).toThrow(/VITE_ZOVA_API_BASE_URL/);
  });

  it("fill the settings entry of the page's cache at its start, so that no reader asks again", async () => {
    const settings = { gameFolders: ["/games"] };
    const calls = fakeShell({ get_settings: () => Promise.resolve(settings) });
    runEarlyScript();
    const { seedEarlyAnswers } = await import("../../../src/launcher/App");
    const { launcherSettingsQuery } = await import("../../../src/launcher/common/queries");
    const queryClient = new QueryClient();
    seedEarlyAnswers(queryClient);
    seedEarlyAnswers(queryClient);
    // No early answer waits for a later reader: the cache holds it before anyone asks.
    expect(Object.keys(window.__ZOVA_EARLY__!)).toEqual(["list_games", "load_account_session"]);
    await vi.waitFor(() => expect(queryClient.getQueryData(launcherSettingsQuery.queryKey)).toBe(settings));
    await expect(queryClient.fetchQuery(launcherSettingsQuery)).resolves.toBe(settings);
    expect(calls.filter((call) => call.startsWith("get_settings"))).toEqual(["get_settings {}"]);
  });

  it("are not sent by the overlay page or outside the shell", async () => {
    const calls = fakeShell({});
    runEarlyScript("#game-overlay");
    expect(calls).toEqual([]);
    Reflect.deleteProperty(window, "__ZOVA_SHELL__");
    runEarlyScript();
    expect(calls).toEqual([]);
    expect(window.__ZOVA_EARLY__).toBeUndefined();
  });
});
