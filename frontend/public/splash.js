// The splash page has no framework: it only shows start-up progress events through the shell's global
// interface.
(function () {
  var shell = window.__VELKOR__;
  var status = document.getElementById("status");
  if (!shell || !status) return;
  shell.listen("splash:progress", function (payload) {
    if (payload && typeof payload.text === "string") status.textContent = payload.text;
  });
})();
