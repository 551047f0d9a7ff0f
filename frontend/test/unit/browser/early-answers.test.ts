import { afterEach, describe, expect, it, vi } from "vitest";
import indexHtml from "../../../index.html?raw";

// The early script of index.html, run as the page runs it: before any module.
function runEarlyScript(hash = "") {
  const body = /<script>([\s\S]*?)<\/script>/.exec(indexHtml)?.[1];
  if (!body) throw new Error("index.html has no inline script");
  new Function("location", body)({ hash });
}

function fakeShell(answers: Record<string, () => Promise<unknown>>) {
  const calls: string[] = [];
  const ipc = {
    label: "main",
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      calls.push(`${cmd} ${JSON.stringify(args ?? {})}`);
      return answers[cmd]?.() ?? Promise.resolve(null);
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
  it("are sent before the modules load and each is taken once, by a call without arguments", async () => {
    let round = 0;
    const calls = fakeShell({
      list_games: () => Promise.resolve([`games ${++round}`]),
      get_settings: () => Promise.reject("settings unreadable"),
    });
    runEarlyScript();
    expect(calls).toEqual(["list_games {}", "get_settings {}"]);

    const { invokeCommand } = await import("../../../src/shared/bridge/bridge");
    await expect(invokeCommand("list_games")).resolves.toEqual(["games 1"]);
    await expect(invokeCommand("get_settings")).rejects.toBe("settings unreadable");
    expect(calls).toHaveLength(2);
    // Later calls, and calls with arguments, go to the shell.
    await expect(invokeCommand("list_games")).resolves.toEqual(["games 2"]);
    await expect(invokeCommand("get_settings", { fresh: true })).rejects.toBe("settings unreadable");
    expect(calls.slice(2)).toEqual(["list_games {}", 'get_settings {"fresh":true}']);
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
