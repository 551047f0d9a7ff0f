import { describe, expect, it, vi } from "vitest";
import {
  Channel,
  errorText,
  holdSubscription,
  inDesktopShell,
  invokeCommand,
  listenEvent,
  openExternalUrl,
  watchFileDrops,
  type FileDropEvent,
} from "../../../src/shared/bridge/bridge";

const double = window.__ZOVA_DOUBLE__!;

describe("commands", () => {
  it("sees the shell and sends one argument object, empty when there are none", async () => {
    expect(inDesktopShell).toBe(true);
    double.answer("list_games", { value: [{ id: "a" }] });
    await expect(invokeCommand("list_games")).resolves.toEqual([{ id: "a" }]);
    await invokeCommand("remove_game", { id: "x" }).catch(() => undefined);
    expect(double.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["list_games", {}],
      ["remove_game", { id: "x" }],
    ]);
  });

  it.each([
    ["a text", "Command nope not found"],
    ["the password object", { code: "passwordRequired", path: "/tmp/a.rar" }],
  ])("rejects with the raw error value: %s", async (_name, error) => {
    double.answer("prepare_game_archive", { error });
    await expect(invokeCommand("prepare_game_archive", { title: "A" })).rejects.toEqual(error);
  });
});

describe("events", () => {
  it("hands the event with its payload to the handler until unlistened", async () => {
    const seen: unknown[] = [];
    const stop = await listenEvent("game-sessions-changed", (event) => seen.push([event.event, event.payload]));
    double.emit("game-sessions-changed", [{ id: "g" }]);
    stop();
    double.emit("game-sessions-changed", []);
    expect(seen).toEqual([["game-sessions-changed", [{ id: "g" }]]]);
  });

  it("ends a subscription that resolves after its owner has gone", async () => {
    const release = holdSubscription(() => listenEvent("game-session-error", () => undefined));
    release();
    await vi.waitFor(() => expect(double.listenerCount("game-session-error")).toBe(0));
    const kept = holdSubscription(() => listenEvent("game-session-error", () => undefined));
    await vi.waitFor(() => expect(double.listenerCount("game-session-error")).toBe(1));
    kept();
    expect(double.listenerCount("game-session-error")).toBe(0);
  });
});

describe("channels", () => {
  it("travels as the shell's marker and delivers each message once, in order", async () => {
    const received: unknown[] = [];
    const channel = new Channel<{ n: number }>((message) => {
      received.push(message.n);
      if (message.n === 1) throw new Error("handler bug");
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    double.answer("install_launcher_update", { value: null });
    await invokeCommand("install_launcher_update", { version: "1.0.0", progress: channel });
    expect(double.callsOf("install_launcher_update")[0].args).toEqual({ version: "1.0.0", progress: { $channel: channel.id } });

    for (const [index, n] of [
      [2, 2],
      [0, 0],
      [0, 0],
      [3, 3],
      [1, 1],
    ] as const)
      double.sendChannel(channel.id!, index, { n });
    expect(received).toEqual([0, 1, 2, 3]);
    expect(error).toHaveBeenCalledTimes(1);

    channel.dispose();
    double.sendChannel(channel.id!, 4, { n: 4 });
    expect(received).toEqual([0, 1, 2, 3]);
    error.mockRestore();
  });
});

describe("file drops", () => {
  it("reports enter, over, drop and leave, and a drop does not depend on the drag-over state", async () => {
    const events: FileDropEvent[] = [];
    const stop = await watchFileDrops((event) => events.push(event));
    double.drag("enter", ["/home/u/game.zip"]);
    double.drag("over");
    double.drag("leave"); // GTK sends "leave" just before "drop"
    double.drag("drop", ["/home/u/game.zip"]);
    expect(events).toEqual([
      { type: "enter", paths: ["/home/u/game.zip"] },
      { type: "over" },
      { type: "leave" },
      { type: "drop", paths: ["/home/u/game.zip"] },
    ]);
    stop();
    expect(double.listenerCount()).toBe(0);
  });
});

describe("external links", () => {
  it("asks the shell's opener and passes its refusal on", async () => {
    await openExternalUrl("https://store.steampowered.com/app/10");
    expect(double.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://store.steampowered.com/app/10" });
    double.answer("plugin:opener|open_url", { error: "Not allowed to open url https://evil.example" });
    await expect(openExternalUrl("https://evil.example")).rejects.toBe("Not allowed to open url https://evil.example");
  });
});

describe("errorText", () => {
  it.each([
    [
      "a command's text",
      "Could not access the folder: No such file (os error 2)",
      "Could not access the folder: No such file (os error 2)",
    ],
    ["an Error", new Error("boom"), "boom"],
    ["a DOMException", new DOMException("The operation was aborted.", "AbortError"), "The operation was aborted."],
    ["an object with a text message", { message: "plain" }, "plain"],
    ["an object with a non-text message", { message: 3 }, "[object Object]"],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["an object without prototype", Object.create(null), "Unknown error"],
  ])("%s", (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
