// File explorer of the home page. Every navigable element of a fragment carries, in
// data-body, the JSON body that the server wants back; the page posts it unchanged and
// swaps the returned fragment in. The location goes into the URL hash so that reload and
// the browser's back button keep working.
(() => {
  "use strict";

  const base = document.querySelector('meta[name="base-path"]')?.content ?? "";
  const view = document.getElementById("explorer");
  const refresh = document.getElementById("explorer-refresh");
  if (!view) return;

  let current = null; // body text of the location shown; null for the cards view
  let sequence = 0; // answers to superseded requests are dropped

  function hashOf(body) {
    if (body === null) return "";
    try {
      const { Path, DirID } = JSON.parse(body);
      return "#" + new URLSearchParams({ path: Path, dir: DirID }).toString();
    } catch {
      return "";
    }
  }

  function bodyFromHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    const path = params.get("path");
    if (!path || path === "/Home/") return null;
    return JSON.stringify({ Path: path, DirID: params.get("dir") ?? "" });
  }

  function showError(message) {
    const box = document.createElement("div");
    box.className = "error";
    box.setAttribute("role", "alert");
    box.textContent = message;
    const home = document.createElement("button");
    home.type = "button";
    home.className = "btn-ghost";
    home.textContent = "Back to the list of directories";
    home.addEventListener("click", () => navigate(null, "push"));
    view.replaceChildren(box, home);
  }

  // history: "push" adds an entry, "replace" rewrites the current one, "none" leaves it.
  async function navigate(body, history) {
    const mine = ++sequence;
    view.setAttribute("aria-busy", "true");
    try {
      const response =
        body === null
          ? await fetch(base + "/api/v1/Home", { cache: "no-store" })
          : await fetch(base + "/api/v1/Explorer", {
              method: "POST",
              headers: { "Content-Type": "application/json" },
              body,
              cache: "no-store",
            });
      const text = await response.text();
      if (mine !== sequence) return;
      if (!response.ok) {
        showError(`The server answered ${response.status}: ${text.trim() || response.statusText}`);
      } else {
        // The fragment comes from the server's templates, which escape every value.
        view.innerHTML = text;
        current = body;
        const url = location.pathname + location.search + hashOf(body);
        if (history === "push") window.history.pushState({ body }, "", url);
        else if (history === "replace") window.history.replaceState({ body }, "", url);
        if (view.getBoundingClientRect().top < 0) view.scrollIntoView({ block: "start" });
      }
    } catch (err) {
      if (mine === sequence) showError(`The service cannot be reached (${err.message}).`);
    } finally {
      if (mine === sequence) view.removeAttribute("aria-busy");
    }
  }

  view.addEventListener("click", (event) => {
    const target = event.target.closest("[data-body]");
    if (!target || !view.contains(target)) return;
    event.preventDefault();
    const body = target.dataset.body;
    let home = false;
    try {
      home = JSON.parse(body).Path === "/Home/";
    } catch {
      // Not ours to judge: the server answers a malformed body with an error.
    }
    navigate(home ? null : body, "push");
  });

  window.addEventListener("popstate", (event) => {
    const body = event.state && "body" in event.state ? event.state.body : bodyFromHash();
    navigate(body, "none");
  });

  if (refresh) {
    refresh.hidden = false;
    refresh.addEventListener("click", () => navigate(current, "none"));
  }

  navigate(bodyFromHash(), "replace");
})();
