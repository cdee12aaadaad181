// A WebDriver session opens folders and waits for writes through these.

import { useEffect } from "preact/hooks";

import type { Folders } from "../folders";
import type { Unlisten } from "../host-bridge";
import type { MarksStore } from "../marks/store";
import type { PageClipboard } from "../transfer/clipboard";
import type { TransferController } from "../transfer/controller";

export function useTestHooks(deps: {
  folders: Folders;
  store: MarksStore;
  closeListener: { readonly current: Promise<Unlisten> | null };
  // Theme and language, for screenshots of both.
  setLight: (on: boolean) => void;
  setLang: (lang: string) => void;
  // Transfers as the panel runs them (copy, move, paste into a folder).
  transfer: TransferController;
  clipboard: { readonly current: PageClipboard };
}): void {
  const { folders, store, closeListener, setLight, setLang, transfer, clipboard } = deps;
  useEffect(() => {
    const hook = (window as unknown as { __kavroTest?: Record<string, unknown> }).__kavroTest;
    if (!hook) return;
    hook.openFolder = (path: string) => folders.open(path);
    hook.settled = () => store.settled();
    hook.refreshFolders = () => folders.refresh();
    hook.releaseClose = async () => (await closeListener.current)?.();
    hook.runTransfer = (paths: string[], destination: string, moving: boolean) => transfer.runTransfer(paths, destination, moving);
    hook.paste = (folder: string) => clipboard.current.paste(folder);
    hook.setPreferences = (theme: string, lang: string) => {
      setLight(theme === "light");
      setLang(lang);
    };
  }, []);
}
