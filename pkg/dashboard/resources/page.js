(function () {
  "use strict";
  var PERIOD = 3000;
  var auto = true;
  var inFlight = false;
  // The page was opened with the run's token; its own refreshes carry it on.
  var token = new URLSearchParams(window.location.search).get("token") || "";
  var status = document.getElementById("status");
  var autoBtn = document.getElementById("auto-btn");

  function timeOfDay() {
    return new Date().toLocaleTimeString();
  }

  function refresh(force) {
    if (inFlight) return;
    if (!force) {
      if (!auto || document.hidden) return;
      var sel = window.getSelection && window.getSelection();
      if (sel && String(sel).length > 0) return;
    }
    inFlight = true;
    var url = "/?token=" + encodeURIComponent(token) + "&_=" + Date.now();
    fetch(url, { cache: "no-store" })
      .then(function (res) {
        if (!res.ok) throw new Error("HTTP " + res.status);
        return res.text();
      })
      .then(function (text) {
        var doc = new DOMParser().parseFromString(text, "text/html");
        var next = doc.getElementById("content");
        var nextStatus = doc.getElementById("status");
        if (next) document.getElementById("content").innerHTML = next.innerHTML;
        status.textContent = (nextStatus ? nextStatus.textContent : "") + " \u00b7 refreshed " + timeOfDay();
      })
      .catch(function (err) {
        status.textContent = "refresh failed: " + err.message;
      })
      .then(function () {
        inFlight = false;
      });
  }

  document.getElementById("refresh-btn").addEventListener("click", function () {
    refresh(true);
  });
  autoBtn.addEventListener("click", function () {
    auto = !auto;
    autoBtn.setAttribute("aria-pressed", auto ? "true" : "false");
    autoBtn.textContent = "Auto-refresh: " + (auto ? "on" : "off");
  });
  setInterval(function () {
    refresh(false);
  }, PERIOD);
})();
