import "./frame/base.css";
// Evaluating the store installs its listener for other windows' changes.
import { setStoredErrorSink } from "./lib/stored";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter } from "react-router";
import { RouterProvider } from "react-router/dom";
import { PageRestartedNote, takeRestartMark } from "./frame/PageRestarted";
import { installErrorHooks, reportError } from "./frame/report";
import { routes } from "./frame/routes";

// Before the router reads the address: the window's restart mark isn't a route's.
const restarted = takeRestartMark();
const router = createBrowserRouter(routes);

// Before the first render, so errors while rendering it are reported too.
installErrorHooks();
setStoredErrorSink((error, where) => reportError(error, where));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RouterProvider router={router} />
    <PageRestartedNote shown={restarted} />
  </StrictMode>,
);
