(() => {
  const channel = window.webkit.messageHandlers.korvane;
  const invoke = (command, args) =>
    channel.postMessage(JSON.stringify({ command, args: args ?? {} })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw (error instanceof Error ? error.message : String(error)); });
  Object.defineProperty(window, "__KORVANE__", {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();
