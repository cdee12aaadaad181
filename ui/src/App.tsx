import { useEffect, useState } from "preact/hooks";

import type { HostBridge } from "./host-bridge";

// The text of a rejected call: commands reject with a string (the thumbnail
// command with an object).
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function App({ bridge }: { bridge: HostBridge | null }) {
  const [version, setVersion] = useState("");
  const [status, setStatus] = useState("");

  useEffect(() => {
    if (!bridge) {
      setStatus("No host");
      return;
    }
    bridge.version().then(setVersion, (e) => setVersion(errorText(e)));
    bridge.invoke<boolean>("update_configured").then(
      (configured) => setStatus(configured ? "Updates configured" : "Updates not configured"),
      (e) => setStatus(errorText(e)),
    );
  }, [bridge]);

  return (
    <main class="shell">
      <h1 id="product">KAVRO Sorvin</h1>
      <p id="version">{version}</p>
      <p id="core-status">{status}</p>
    </main>
  );
}
