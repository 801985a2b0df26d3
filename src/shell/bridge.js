(() => {
  const channel = window.webkit.messageHandlers.korvane;
  const invoke = (command, args) =>
    channel.postMessage(JSON.stringify({ command, args: args ?? {} })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw (error instanceof Error ? error.message : String(error)); });
  const announcements = window.webkit.messageHandlers.korvaneAnnounce;
  // Says a status text to a screen reader; nothing comes back.
  const announce = (text) => announcements.postMessage(String(text));
  Object.defineProperty(window, "__KORVANE__", {
    value: Object.freeze({ invoke, announce }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
