import { lastComponent } from "../components/Navigator";
import { StatisticsBar, Toolbar } from "../components/Toolbar";
import { clampThumb } from "../filter";
import type { Browse } from "./browse";
import { usePage } from "./context";
import type { Preview } from "./preview";
import type { Filters, Sheet } from "./sheet";
import type { Transfers } from "./transfers";

function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.at(-1) ?? path;
}

// Above the contact sheet: the folder tabs and, for the active folder, its
// bar, the filter toolbar, the statistics and the copy tools.
export function FolderHead({
  browse,
  filters,
  sheet,
  preview,
  transfers,
  focus,
  toggleInspector,
}: {
  browse: Browse;
  filters: Filters;
  sheet: Sheet;
  preview: Preview;
  transfers: Transfers;
  focus: string; // the focused photo's path, empty for none
  toggleInspector: () => void;
}) {
  const { t } = usePage();
  const { tabs, active, activeTab, photos, favorites } = browse;
  const { f, setF, thumb, setThumb, indexer } = filters;
  const { selected, filtered, filteredPaths } = sheet;
  const { transfer, running } = transfers;
  return (
    <>
      {tabs.length > 0 ? (
        <nav class="tabs">
          {tabs.map((tab) => (
            <span key={tab.path} class={tab.path === active ? "tab active" : "tab"}>
              <button type="button" title={tab.path} onClick={() => browse.chooseTab(tab.path)}>
                {folderName(tab.path)}
              </button>
              <button type="button" aria-label={t.close} title={t.close} onClick={() => browse.closeTab(tab.path)}>
                ×
              </button>
            </span>
          ))}
        </nav>
      ) : null}
      {activeTab ? (
        <>
          <div class="folder-bar">
            <div>
              <small>{t.folder}</small>
              <h2 title={activeTab.path}>{lastComponent(activeTab.path)}</h2>
            </div>
            <span>
              {photos.length} {t.photos}
            </span>
            <button type="button" title={t.addFavorite} onClick={() => void browse.toggleFavorite(activeTab.path)}>
              {favorites.includes(activeTab.path) ? "★" : "☆"}
            </button>
            <button type="button" title={t.refresh} onClick={() => void browse.openFolder(activeTab.path, true)}>
              ↻
            </button>
            <button type="button" title={t.details} onClick={toggleInspector}>
              ⓘ
            </button>
          </div>
          <Toolbar f={f} setFilter={setF} onSort={(key) => void indexer.choose(key, photos)} thumb={thumb} setThumb={(n) => setThumb(clampThumb(n))}>
            <button type="button" disabled={!focus} onClick={preview.openPreview}>
              {t.preview}
            </button>
            <button type="button" disabled={filteredPaths.length < 2} onClick={preview.toggleCompare}>
              {t.compare}
            </button>
          </Toolbar>
          <StatisticsBar stats={sheet.stats} f={f} setFilter={setF} />
          <section class="transfer-tools" title={t.dragHelp}>
            <button type="button" class="primary" disabled={selected.length === 0 || running} onClick={() => void transfer.copyTo()}>
              {t.copySelection} ({selected.length})
            </button>
            <button type="button" disabled={running} onClick={() => transfers.pasteInto()}>
              {t.paste}
            </button>
            <button type="button" onClick={sheet.selectAll}>
              {t.selectFiltered} ({filtered.length})
            </button>
            <label>
              <input
                type="checkbox"
                checked={transfers.includeJpeg}
                disabled={running}
                onChange={(e) => transfer.setIncludeJpeg((e.target as HTMLInputElement).checked)}
              />
              {t.includeJpeg}
            </label>
          </section>
        </>
      ) : null}
    </>
  );
}
