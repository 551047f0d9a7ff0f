// Injected by the desktop shell into the top frame of every zova://localhost/ page, before any
// page script runs. The shell replaces the two placeholders with JSON texts: the window's label
// and the page's secret token (known only to this script).
(function () {
  'use strict';
  var LABEL = __ZOVA_LABEL__;
  var TOKEN = __ZOVA_TOKEN__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zova;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var NO_ANSWER = 'The desktop shell did not answer the call.';

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (text === undefined) text = '{}';
    var sent;
    try {
      sent = post({ t: TOKEN, cmd: cmd, args: text });
    } catch (e) {
      return Promise.reject(NO_ANSWER);
    }
    return Promise.resolve(sent).then(function (reply) {
      // An answer the shell already holds as JSON text (the library) comes as {raw: text}.
      if (reply !== null && typeof reply === 'object' && typeof reply.raw === 'string') {
        try {
          return JSON.parse(reply.raw);
        } catch (e) {
          throw NO_ANSWER;
        }
      }
      if (typeof reply !== 'string') throw NO_ANSWER;
      var envelope;
      try {
        envelope = JSON.parse(reply);
      } catch (e) {
        throw NO_ANSWER;
      }
      if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
      if (envelope && envelope.ok === false) throw envelope.error;
      throw NO_ANSWER;
    }, function () {
      throw NO_ANSWER;
    });
  }

  // Channels: messages carry an index from 0; gaps are buffered so the handler sees them in order.
  var channels = new Map();
  var nextChannel = 1;
  function channel(onmessage) {
    var id = nextChannel++;
    var state = { next: 0, pending: new Map(), onmessage: onmessage };
    channels.set(id, state);
    return {
      id: id,
      toJSON: function () { return { $channel: id }; },
      dispose: function () { channels.delete(id); }
    };
  }
  function deliverChannel(id, index, payload) {
    var state = channels.get(Number(id));
    if (!state) return;
    index = Number(index);
    if (!(index >= state.next) || state.pending.has(index)) return;
    state.pending.set(index, payload);
    while (state.pending.has(state.next)) {
      var message = state.pending.get(state.next);
      state.pending.delete(state.next);
      state.next += 1;
      try {
        if (typeof state.onmessage === 'function') state.onmessage(message);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
      if (channels.get(Number(id)) !== state) return;
    }
  }

  // Events: page-local subscriptions; events sent before a subscription are not kept.
  var listeners = new Map();
  var nextListener = 1;
  function listen(name, handler) {
    var id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var forName = listeners.get(name);
      if (forName) forName.delete(id);
    });
  }
  function deliverEvent(name, payload) {
    var forName = listeners.get(name);
    if (!forName) return;
    Array.from(forName.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  var ipc = Object.freeze({
    label: LABEL,
    invoke: invoke,
    channel: channel,
    listen: listen,
    _event: deliverEvent,
    _channel: deliverChannel
  });
  Object.defineProperty(window, '__ZOVA_SHELL__', { value: true, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__ZOVA_IPC__', { value: ipc, writable: false, configurable: false, enumerable: false });

  // External links: after the page's own handlers (bubble phase), a plain primary click on a link
  // meant for a new window, or any link with Ctrl/Shift, goes to the URL opener.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var target = event.target;
    var element = target && target.nodeType === 1 ? target : target && target.parentElement;
    var link = element && element.closest ? element.closest('a[href]') : null;
    if (!link) return;
    var linkTarget = link.getAttribute('target');
    if (linkTarget === null) {
      var base = document.querySelector('base[target]');
      linkTarget = base ? base.getAttribute('target') : '';
    }
    if (linkTarget !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: link.href }).catch(function () {});
  }, false);
})();
