import { TransferOverlay } from "../transfer/TransferPanel";
import type { Browse } from "./browse";
import type { Transfers } from "./transfers";

// The transfer panel, the context menu and the folder form.
export function TransferLayer({
  transfers,
  browse,
  openIn,
}: {
  transfers: Transfers;
  browse: Browse;
  openIn: (scope: "folder" | "selected", paths: string[]) => void;
}) {
  return (
    <TransferOverlay
      controller={transfers.transfer}
      favorites={browse.favorites}
      onOpen={(path) => browse.openFolder(path)}
      onFavorite={(path) => void browse.toggleFavorite(path)}
      onRefreshFolders={() => void browse.folders.refresh()}
      onRenamed={browse.followRename}
      onRefresh={() => browse.folders.refresh()}
      openIn={openIn}
      copy={(paths) => void transfers.clipboard.copy(paths)}
      paste={(folder) => transfers.pasteInto(folder)}
      menuRef={transfers.openMenu}
    />
  );
}
