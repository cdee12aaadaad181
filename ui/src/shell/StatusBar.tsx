import type { Browse } from "./browse";
import { usePage } from "./context";
import type { Filters, Sheet } from "./sheet";

// Reading capture dates for the date sort, with its cancel button.
export function IndexingProgress({ filters, count }: { filters: Filters; count: number }) {
  const { t } = usePage();
  if (!(filters.progress > 0)) return null;
  return (
    <div class="metadata-progress">
      {t.indexDates}: {filters.progress} / {count}
      <button type="button" onClick={() => filters.indexer.stop()}>
        {t.indexCancel}
      </button>
    </div>
  );
}

// The bottom line: counts of the active folder (or the session), and whether
// every classification is saved.
export function StatusBar({
  browse,
  sheet,
  selectedCount,
  version,
  pending,
  unsaved = false,
}: {
  browse: Browse;
  sheet: Sheet;
  selectedCount: number;
  version: string;
  pending: number;
  // A write failed, or this session saves nothing: never "Saved".
  unsaved?: boolean;
}) {
  const { t } = usePage();
  return (
    <footer>
      <span class="status-dot" />
      {browse.activeTab ? (
        <>
          <span>
            {sheet.filtered.length} / {browse.photos.length} {t.photos}
          </span>
          <span class="divider" />
          <span class="selected-count">
            {selectedCount} {t.selected}
          </span>
          <span class="divider" />
          <span>
            {sheet.stats.accepted} {t.kept}
          </span>
        </>
      ) : (
        <span>
          {t.session} · {version || "—"}
        </span>
      )}
      <span class={unsaved && pending === 0 ? "footer-end unsaved" : "footer-end"} id="core-status">
        {pending > 0 ? t.saving : unsaved ? t.notSaved : t.saved}
      </span>
    </footer>
  );
}
