import { render } from "preact";

import { App } from "./App";
import { connect } from "./host-bridge";
import "./style.css";

// Where the start-up time goes (read by the benchmark): the page's script
// runs, then its first frame with the shell drawn.
performance.mark?.("page-script");

// The chosen theme before the first frame, so that a light page never
// paints dark first (the preferences keep it in step afterwards).
try {
  if (window.localStorage.getItem("theme") === "light") document.documentElement.setAttribute("data-theme", "light");
} catch {
  // no storage: the default theme
}

const bridge = connect();

// A WebDriver session reaches the bridge for its checks.
if (bridge && navigator.webdriver) {
  (window as unknown as { __kavroTest: unknown }).__kavroTest = { bridge };
}

render(<App bridge={bridge} />, document.getElementById("root")!);
requestAnimationFrame(() => performance.mark?.("page-painted"));
