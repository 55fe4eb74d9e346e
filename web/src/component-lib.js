// Library for custom components: include with
// <script src="/_bx/static/component-lib.js"></script>.
// Bexalune.onRender(fn) receives the page's args on every page run;
// Bexalune.setValue(v) sends a value back and re-runs the page;
// Bexalune.setHeight(px) resizes the component's frame.
(function () {
  var handlers = [];
  var lastArgs = null;
  function post(msg) { window.parent.postMessage(Object.assign({ bx: true }, msg), window.location.origin); }
  window.addEventListener("message", function (e) {
    if (e.source !== window.parent || !e.data || e.data.bx !== "render") return;
    lastArgs = e.data.args;
    handlers.forEach(function (h) { h(lastArgs); });
  });
  window.Bexalune = {
    onRender: function (fn) { handlers.push(fn); if (lastArgs !== null) fn(lastArgs); },
    setValue: function (value) { post({ type: "value", value: value }); },
    setHeight: function (px) { post({ type: "height", height: px }); },
  };
  post({ type: "ready" });
})();
