#pragma once
// The script the shell injects at document start into the top frame of its
// own pages: the frozen `window.__ZB__` with invoke(cmd, args),
// listen(event, handler) and shown(), by which the page lets go of the ends
// of runs it has shown and moved on from. Arguments, replies and event
// payloads cross as JSON text, because values handed through WebKit lose
// their key order.
//
// "@TOKEN@" is replaced by a secret of the run: only this script, in the
// top frame, can send calls the shell accepts. "@EVENT@" is the DOM event
// that carries the shell's events to the listeners kept here, "@HANDLER@"
// the name of the shell's message handler.
#include <string_view>

namespace zb::platform {

inline constexpr std::string_view kBridgeHandlerName = "zb";
inline constexpr std::string_view kBridgeEventType = "zb:shell-event";

// Run by the shell with the arguments `type`, `event` and `payload`; true
// when a listener of the page took the event.
inline constexpr std::string_view kDispatchEventScript =
    "const detail = {event, payload};"
    "window.dispatchEvent(new CustomEvent(type, {detail}));"
    "return detail.taken === true;";

inline constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers['@HANDLER@'];
  const post = channel.postMessage.bind(channel);
  const token = '@TOKEN@';
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  // A rejection carries JSON text: an error record, or a quoted plain text.
  const reason = (e) => {
    const text = (e !== null && typeof e === 'object' && 'message' in e) ? e.message : String(e);
    try { return parse(text); } catch (_) { return text; }
  };

  const invoke = (cmd, args) => {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (typeof text !== 'string') text = 'null';
    return post({ token, cmd: String(cmd), args: text }).then((v) => parse(v), (e) => { throw reason(e); });
  };

  const shown = () => {
    post({ token, shown: true }).catch(() => {});
  };

  const listen = (event, handler) => {
    const name = String(event);
    const entry = { handler };
    let entries = listeners.get(name);
    if (entries === undefined) {
      entries = new Set();
      listeners.set(name, entries);
    }
    entries.add(entry);
    return () => { entries.delete(entry); };
  };

  window.addEventListener('@EVENT@', (ev) => {
    const detail = ev.detail;
    const entries = listeners.get(detail.event);
    if (entries === undefined || entries.size === 0) return;
    detail.taken = true;
    const payload = parse(detail.payload);
    for (const entry of [...entries]) {
      if (!entries.has(entry)) continue;  // unlistened by an earlier handler
      try {
        entry.handler({ event: detail.event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  });

  Object.defineProperty(window, '__ZB__', {
    value: Object.freeze({ invoke, listen, shown }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)js";

}  // namespace zb::platform
