import { Icon } from "../components/Icon";
import { lastComponent } from "../components/Navigator";
import { StatisticsBar, Toolbar } from "../components/Toolbar";
import { clampThumb } from "../filter";
import type { HandoffDialog } from "../handoff/model";
import { HandoffMenu } from "../handoff/OpenInDialog";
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
  handoff,
  focus,
  inspectorShown,
  toggleInspector,
}: {
  browse: Browse;
  filters: Filters;
  sheet: Sheet;
  preview: Preview;
  transfers: Transfers;
  handoff: HandoffDialog;
  focus: string; // the focused photo's path, empty for none
  inspectorShown: boolean;
  toggleInspector: () => void;
}) {
  const { t } = usePage();
  const { tabs, active, activeTab, photos, favorites } = browse;
  const { f, setF, thumb, setThumb, indexer } = filters;
  const { selected, filtered, filteredPaths } = sheet;
  const { transfer, running } = transfers;
  return (
    <>
      {/* Shown also with no folder open: its last button opens one. */}
      <nav class="tabs">
        {tabs.map((tab) => (
          <span key={tab.path} class={tab.path === active ? "tab current" : "tab"}>
            <button type="button" class="tab-title" title={tab.path} onClick={() => browse.chooseTab(tab.path)}>
              <Icon name="folder" />
              <span>{folderName(tab.path)}</span>
            </button>
            <button type="button" class="tab-close" aria-label={t.close} title={t.close} onClick={() => browse.closeTab(tab.path)}>
              <Icon name="cross" size={12} />
            </button>
          </span>
        ))}
        <button type="button" class="tab-add" title={t.open} aria-label={t.open} onClick={() => void browse.pickFolder()}>
          <Icon name="plus" size={14} />
        </button>
      </nav>
      {activeTab ? (
        <>
          <div class="folder-bar">
            <div class="folder-title">
              <small>{t.folder}</small>
              <h2 title={activeTab.path}>{lastComponent(activeTab.path)}</h2>
            </div>
            <span class="folder-count">
              {photos.length} {t.photos}
            </span>
            <button type="button" title={t.addFavorite} aria-label={t.addFavorite} onClick={() => void browse.toggleFavorite(activeTab.path)}>
              <Icon name="star" size={16} filled={favorites.includes(activeTab.path)} />
            </button>
            <button type="button" title={t.refresh} aria-label={t.refresh} onClick={() => void browse.openFolder(activeTab.path, true)}>
              <Icon name="refresh" size={16} />
            </button>
            <button type="button" title={t.details} aria-label={t.details} class={inspectorShown ? "chosen" : ""} onClick={toggleInspector}>
              <Icon name="info" size={16} />
            </button>
          </div>
          <Toolbar f={f} setFilter={setF} onSort={(key) => void indexer.choose(key, photos)} thumb={thumb} setThumb={(n) => setThumb(clampThumb(n))}>
            <button type="button" disabled={!focus} onClick={preview.openPreview}>
              {t.preview}
            </button>
            <button type="button" disabled={filteredPaths.length < 2} onClick={preview.toggleCompare}>
              {t.compare}
            </button>
            <HandoffMenu dialog={handoff} selected={selected} filtered={filteredPaths} folder={activeTab.path} running={running} />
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
