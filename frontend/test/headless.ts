// The real command table behind the bridge double: a zova-headless process (one JSON request a
// line in, one answer, event or channel message a line out) with its own temporary home and data
// folder. Commands the test scripts on the double keep their scripted answers; every other one
// goes to zova-headless, and its events and channel messages reach the page through the double.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createServer, type Socket } from "node:net";
import { createInterface } from "node:readline";
import type { BridgeDouble } from "./double";

const BUILT = resolve(import.meta.dirname, "../../build/zova-headless");

/**
 * The zova-headless program: `ZOVA_HEADLESS` (ctest sets it; then it must exist), else the one in
 * the repository's build folder. Null when there is none and the tests may skip.
 */
export function headlessProgram(): string | null {
  const given = process.env.ZOVA_HEADLESS;
  if (given) {
    if (!existsSync(given)) throw new Error(`ZOVA_HEADLESS names ${given}, which does not exist`);
    return given;
  }
  if (existsSync(BUILT)) return BUILT;
  if (process.env.CI) throw new Error(`zova-headless is missing (${BUILT}); build it before the tests`);
  return null;
}

/** The reason printed when the flows against the real commands are skipped. */
export const HEADLESS_MISSING = `zova-headless not found (${BUILT}, or ZOVA_HEADLESS): the flows against the real commands are skipped`;

export interface HeadlessOptions {
  /** What the pickers answer, in order (a path, null to cancel); see the README. */
  picks?: unknown[];
  /** Extra environment entries. */
  env?: Record<string, string>;
  /** Files written into the data folder before the start (name → text). */
  dataFiles?: Record<string, string>;
}

export interface LineMessage {
  [key: string]: unknown;
}

export class HeadlessCommands {
  /** The private folder holding home, data, run-time and temporary folders. */
  readonly root: string;
  /** The launcher's data folder (created by the first command that saves something). */
  readonly dataDir: string;
  /** Folders on PATH before the system's: `bin` in the root. */
  readonly binDir: string;
  /** XDG_RUNTIME_DIR, where the Discord task looks for its socket first. */
  readonly runDir: string;
  /** Every event line, in order. */
  readonly events: LineMessage[] = [];
  /** Lines that are neither answers, events nor channel messages (pickers, windows). */
  readonly others: LineMessage[] = [];

  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();
  private readonly exited: Promise<number>;
  private nextId = 1;
  private stderr = "";
  private double: BridgeDouble | null = null;

  constructor(program: string, options: HeadlessOptions = {}) {
    this.root = mkdtempSync(join(tmpdir(), "zova-vitest-"));
    const home = join(this.root, "home");
    const run = (this.runDir = join(this.root, "run"));
    const temp = join(this.root, "tmp");
    this.binDir = join(this.root, "bin");
    for (const folder of [home, temp, this.binDir]) mkdirSync(folder);
    mkdirSync(run, { mode: 0o700 });
    this.dataDir = join(home, ".local/share/com.kemro.zova");
    if (options.dataFiles) {
      mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
      for (const [name, text] of Object.entries(options.dataFiles)) writeFileSync(join(this.dataDir, name), text);
    }
    this.child = spawn(program, [], {
      env: {
        PATH: `${this.binDir}:/usr/bin:/bin`,
        LANG: "C.UTF-8",
        HOME: home,
        XDG_DATA_HOME: join(home, ".local/share"),
        // The Discord socket search finds nothing outside the root.
        XDG_RUNTIME_DIR: run,
        TMPDIR: temp,
        ZOVA_HEADLESS_PICKS: JSON.stringify(options.picks ?? []),
        ...options.env,
      },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text: string) => {
      this.stderr += text;
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.receive(line));
    this.exited = new Promise((resolve) => {
      this.child.on("close", (code, signal) => {
        for (const { reject } of this.pending.values()) reject(`zova-headless ended (${signal ?? code}) before answering`);
        this.pending.clear();
        resolve(code ?? 128);
      });
    });
  }

  /** Sends one request; settles with its "ok" value or rejects with its "err" value, as the shell does. */
  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  /** Writes one line that is not a request, such as `{"mainWindow": {...}}`. */
  send(line: Record<string, unknown>) {
    this.child.stdin.write(`${JSON.stringify(line)}\n`);
  }

  /** Answers the double's unscripted commands from here, and forwards events and channel messages to it. */
  connect(double: BridgeDouble): this {
    this.double = double;
    double.through((cmd, args) => this.invoke(cmd, args));
    return this;
  }

  /** Everything the program wrote to stderr so far. */
  errorOutput(): string {
    return this.stderr;
  }

  /** Ends the input, waits for the exit status and removes the root folder. */
  async close(): Promise<number> {
    this.child.stdin.end();
    const code = await this.exited;
    rmSync(this.root, { recursive: true, force: true });
    return code;
  }

  private receive(line: string) {
    let message: LineMessage;
    try {
      message = JSON.parse(line) as LineMessage;
    } catch {
      this.others.push({ unreadable: line });
      return;
    }
    if (typeof message.id === "number" && ("ok" in message || "err" in message)) {
      const waiting = this.pending.get(message.id);
      this.pending.delete(message.id);
      if ("ok" in message) waiting?.resolve(message.ok);
      else waiting?.reject(message.err);
    } else if (typeof message.event === "string") {
      this.events.push(message);
      // The page is the main window: events for it, or for every window.
      if (message.window === undefined || message.window === "main") this.double?.emit(message.event, message.payload);
    } else if (typeof message.channel === "number" && typeof message.index === "number") {
      this.double?.sendChannel(message.channel, message.index, message.payload);
    } else {
      this.others.push(message);
    }
  }
}

/** One frame as the Discord client's socket carries it: opcode and length (u32 little-endian), then JSON. */
function discordFrame(opcode: number, payload: unknown): Buffer {
  const body = Buffer.from(JSON.stringify(payload));
  const header = Buffer.alloc(8);
  header.writeUInt32LE(opcode, 0);
  header.writeUInt32LE(body.length, 4);
  return Buffer.concat([header, body]);
}

/**
 * A Discord client on a Unix socket at `path` that accepts the handshake and every SET_ACTIVITY,
 * and keeps what it received as [opcode, payload] pairs.
 */
export async function fakeDiscord(path: string): Promise<{ received: Array<[number, Record<string, unknown>]>; close(): Promise<void> }> {
  const received: Array<[number, Record<string, unknown>]> = [];
  const sockets = new Set<Socket>();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => undefined);
    let buffer = Buffer.alloc(0);
    socket.on("data", (data) => {
      buffer = Buffer.concat([buffer, data]);
      while (buffer.length >= 8 && buffer.length >= 8 + buffer.readUInt32LE(4)) {
        const opcode = buffer.readUInt32LE(0);
        const end = 8 + buffer.readUInt32LE(4);
        const payload = JSON.parse(buffer.subarray(8, end).toString("utf8")) as Record<string, unknown>;
        buffer = buffer.subarray(end);
        received.push([opcode, payload]);
        if (opcode === 0) socket.write(discordFrame(1, { cmd: "DISPATCH", data: { v: 1 }, evt: "READY", nonce: null }));
        else if (opcode === 1) socket.write(discordFrame(1, { cmd: "SET_ACTIVITY", data: {}, evt: null, nonce: payload.nonce }));
        else if (opcode === 3) socket.write(discordFrame(4, payload));
      }
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(path, resolve);
  });
  return {
    received,
    close: () =>
      new Promise<void>((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}
