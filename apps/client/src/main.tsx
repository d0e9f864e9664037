import "./frame/base.css";
// Evaluating the store installs its listener for other windows' changes.
import { setStoredErrorSink } from "./lib/stored";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter } from "react-router";
import { RouterProvider } from "react-router/dom";
import { hidePageRestarted, PageRestartedNote, showPageRestarted, takeRestartMark } from "./frame/PageRestarted";
import { installErrorHooks, reportError } from "./frame/report";
import { routes } from "./frame/routes";

// Before the router reads the address: the window's restart mark isn't a route's.
if (takeRestartMark()) showPageRestarted();
const router = createBrowserRouter(routes);
// The note belongs to the screen the page came back on: the reader's next move takes it away
// (a redirect on the way in, which replaces, does not).
let shownAt = router.state.location.key;
router.subscribe((state) => {
  if (state.location.key === shownAt) return;
  shownAt = state.location.key;
  if (state.historyAction !== "REPLACE") hidePageRestarted();
});

// Before the first render, so errors while rendering it are reported too.
installErrorHooks();
setStoredErrorSink((error, where) => reportError(error, where));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RouterProvider router={router} />
    <PageRestartedNote />
  </StrictMode>,
);
