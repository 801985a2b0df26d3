(() => {
  const channel = window.webkit.messageHandlers.korvane;
  const invoke = (command, args) =>
    channel.postMessage(JSON.stringify({ command, args: args ?? {} })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw (error instanceof Error ? error.message : String(error)); });
  const announcements = window.webkit.messageHandlers.korvaneAnnounce;
  // Says a status text to a screen reader; nothing comes back.
  const announce = (text) => announcements.postMessage(String(text));
  const readiness = window.webkit.messageHandlers.korvaneReady;
  // Says that the page has started up: a window waiting to be shown appears now.
  const ready = () => readiness.postMessage("");
  Object.defineProperty(window, "__KORVANE__", {
    value: Object.freeze({ invoke, announce, ready }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
