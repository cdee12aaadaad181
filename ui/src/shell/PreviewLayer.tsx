import { PreviewView } from "../components/PreviewView";
import type { Mark } from "../wire";
import type { Browse } from "./browse";
import type { Preferences } from "./preferences";
import type { Preview } from "./preview";
import type { Filters, Sheet } from "./sheet";
import type { StorageLike } from "./storage";
import type { WindowState } from "./window";

// The full-window Preview of the focused photo, over the page while open.
export function PreviewLayer(p: {
  preview: Preview;
  sheet: Sheet;
  browse: Browse;
  filters: Filters;
  prefs: Preferences;
  win: WindowState;
  marks: ReadonlyMap<string, Mark>;
  revision: number;
  error: string;
  storage: StorageLike;
  held: boolean;
}) {
  const { preview, sheet, prefs } = p;
  const focused = sheet.focused;
  if (!preview.shown || !focused) return null;
  return (
    <PreviewView
      storage={p.storage}
      photos={sheet.filtered}
      focus={focused}
      marks={p.marks}
      revision={p.revision}
      select={(path) => sheet.select(path)}
      apply={(patch) => sheet.applyClassification(patch, [focused.path])}
      navigate={sheet.moveFocus}
      viewed={(path) => {
        const photo = p.browse.photos.find((e) => e.path === path);
        if (photo) p.filters.tracker.markViewed(photo);
      }}
      close={preview.closePreview}
      toggleFullscreen={p.win.toggleFullscreen}
      autoAdvance={prefs.autoAdvance}
      setAutoAdvance={prefs.setAutoAdvance}
      compare={preview.compare}
      reference={preview.reference}
      toggleCompare={preview.toggleCompare}
      command={preview.command}
      error={p.error}
      held={p.held}
    />
  );
}
