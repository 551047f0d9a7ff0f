// Test double of the desktop shell's page interface. A plain script with no imports or
// exports: Vitest runs it as a setup module, Chromium as an init script at document start.
// It defines exactly the shell's globals (the flag and a frozen IPC object) plus one
// control object, window.__ZOVA_DOUBLE__, for the tests.
//
// Answers are scripted per command: {value}, {error} (raw, e.g. a text or {code, path}),
// {never: true}, or a function (args) => value (throw to reject, may return a promise).
// window.__ZOVA_DOUBLE_PRESET__, when defined before this script runs, gives the first script.
// `through(handler)` sends every command the test has not scripted to `handler(cmd, args)`
// (test/headless.ts: the real command table in zova-headless).
(function installZovaBridgeDouble() {
  "use strict";
  var w = window;
  if (w.__ZOVA_DOUBLE__) return;

  var DEFAULTS = {
    list_games: { value: [] },
    game_sessions: { value: [] },
    load_account_session: { value: null },
    save_account_session: { value: null },
    read_catalog_cache: { value: null },
    write_catalog_cache: { value: null },
    local_steam_progress: { value: null },
    set_discord_application: { value: null },
    set_discord_browsing: { value: null },
    open_game_overlay: { value: null },
    discord_activity_accepted: { value: false },
    "plugin:opener|open_url": { value: null },
    // Recorded from zova-headless on a machine without the NVIDIA tool (no graphics entries).
    detect_hardware: { value: { cpu: "Intel(R) Xeon(R) Processor", memoryGib: 23.538772583007813, graphics: [] } },
    read_local_game_unlocks: { value: [] },
  };

  var script = {};
  var through = null;
  var calls = [];
  var listeners = [];
  var channels = {};
  var nextChannelId = 1;
  var nextEventId = 1;

  function applyPreset() {
    script = {};
    var preset = w.__ZOVA_DOUBLE_PRESET__;
    if (preset && typeof preset === "object") {
      for (var key in preset) script[key] = preset[key];
    }
  }
  applyPreset();

  function answerFor(cmd) {
    if (Object.prototype.hasOwnProperty.call(script, cmd)) return script[cmd];
    if (through) {
      return function (args) {
        return through(cmd, args);
      };
    }
    if (Object.prototype.hasOwnProperty.call(DEFAULTS, cmd)) return DEFAULTS[cmd];
    return { error: "Command " + cmd + " not found" };
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    // The real shell sends the arguments as JSON text: channels become their marker.
    var sent = JSON.parse(JSON.stringify(args));
    var call = { cmd: cmd, args: sent, at: Date.now() };
    calls.push(call);
    var answer = answerFor(cmd);
    return new Promise(function (resolve, reject) {
      if (typeof answer === "function") {
        try {
          Promise.resolve(answer(sent, call)).then(resolve, reject);
        } catch (failure) {
          reject(failure);
        }
        return;
      }
      if (answer.never) return;
      var settle = function () {
        if (Object.prototype.hasOwnProperty.call(answer, "error")) reject(answer.error);
        else resolve(answer.value === undefined ? null : answer.value);
      };
      if (answer.delayMs) setTimeout(settle, answer.delayMs);
      else Promise.resolve().then(settle);
    });
  }

  function channel(onmessage) {
    var id = nextChannelId++;
    var state = { next: 0, pending: {}, disposed: false, delivered: [] };
    channels[id] = state;
    state.deliver = function (index, payload) {
      if (state.disposed || index < state.next) return;
      state.pending[index] = payload;
      while (Object.prototype.hasOwnProperty.call(state.pending, state.next)) {
        var message = state.pending[state.next];
        delete state.pending[state.next];
        state.next += 1;
        state.delivered.push(message);
        try {
          onmessage(message);
        } catch {
          // like the shell: a throwing handler does not stop later messages
        }
      }
    };
    return Object.freeze({
      id: id,
      toJSON: function () {
        return { $channel: id };
      },
      dispose: function () {
        state.disposed = true;
      },
    });
  }

  function listen(name, handler) {
    var entry = { name: name, handler: handler, active: true };
    listeners.push(entry);
    return Promise.resolve(function unlisten() {
      entry.active = false;
    });
  }

  function emit(name, payload) {
    var event = { event: name, id: nextEventId++, payload: payload === undefined ? null : payload };
    listeners.slice().forEach(function (entry) {
      if (entry.active && entry.name === name) entry.handler(event);
    });
  }

  var ipc = Object.freeze({
    label: w.location && w.location.hash === "#game-overlay" ? "game-overlay" : "main",
    invoke: invoke,
    channel: channel,
    listen: listen,
  });

  Object.defineProperty(w, "__ZOVA_SHELL__", { value: true, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(w, "__ZOVA_IPC__", { value: ipc, writable: false, configurable: false, enumerable: false });

  w.__ZOVA_DOUBLE__ = {
    calls: calls,
    /** Scripts the answer of one command (see the header). */
    answer: function (cmd, answer) {
      script[cmd] = answer;
    },
    /** Calls of one command (or all), with their arguments as the shell would receive them. */
    callsOf: function (cmd) {
      return calls.filter(function (call) {
        return cmd === undefined || call.cmd === cmd;
      });
    },
    clearCalls: function () {
      calls.length = 0;
    },
    reset: function () {
      calls.length = 0;
      through = null;
      applyPreset();
    },
    /** Answers every command the test has not scripted through `handler(cmd, args)` (null: the defaults again). */
    through: function (handler) {
      through = handler;
    },
    emit: emit,
    listenerCount: function (name) {
      return listeners.filter(function (entry) {
        return entry.active && (name === undefined || entry.name === name);
      }).length;
    },
    /** Delivers one channel message as the native side would (possibly out of order). */
    sendChannel: function (id, index, payload) {
      var state = channels[id];
      if (state) state.deliver(index, payload);
    },
    channelState: function (id) {
      return channels[id];
    },
    drag: function (kind, paths, position) {
      var where = position || { x: 10, y: 10 };
      if (kind === "enter") emit("zova://drag-enter", { paths: paths || [], position: where });
      else if (kind === "over") emit("zova://drag-over", { position: where });
      else if (kind === "drop") emit("zova://drag-drop", { paths: paths || [], position: where });
      else emit("zova://drag-leave", null);
    },
  };
})();
