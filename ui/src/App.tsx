import type { HostBridge } from "./host-bridge";
import { PageShell } from "./PageShell";

export { errorText } from "./PageShell";

export function App({ bridge }: { bridge: HostBridge | null }) {
  return <PageShell bridge={bridge} />;
}
