import { render } from "preact";

import { App } from "./App";
import { connect } from "./host-bridge";
import "./style.css";

const bridge = connect();

// A WebDriver session reaches the bridge for its checks.
if (bridge && navigator.webdriver) {
  (window as unknown as { __kavroTest: unknown }).__kavroTest = { bridge };
}

render(<App bridge={bridge} />, document.getElementById("root")!);
