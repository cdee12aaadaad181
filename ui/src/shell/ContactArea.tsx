import { BRAND_ALT, logoUrl } from "../brand";
import { ContactSheet } from "../components/ContactSheet";
import { Icon } from "../components/Icon";
import { releaseKeys } from "../shortcuts";
import type { DragOut } from "../transfer/drag-out";
import type { Mark } from "../wire";
import type { Browse } from "./browse";
import { usePage } from "./context";
import type { Preview } from "./preview";
import type { Selection } from "./selection";
import type { Filters, Sheet } from "./sheet";

// The contact sheet of the active folder (a right click on a card opens the
// photos' context menu), or the first-run invitation when no folder is open.
export function ContactArea({
  browse,
  filters,
  sheet,
  selection,
  preview,
  marks,
  revision,
  light,
  onMenu,
  drag,
}: {
  browse: Browse;
  filters: Filters;
  sheet: Sheet;
  selection: Selection;
  preview: Preview;
  marks: ReadonlyMap<string, Mark>;
  revision: number;
  light: boolean;
  onMenu: (e: MouseEvent) => void;
  drag: DragOut;
}) {
  const { t } = usePage();
  if (browse.tabs.length === 0) {
    return (
      <div class="empty">
        <img class="empty-logo" src={logoUrl(light)} alt={BRAND_ALT} />
        <p class="eyebrow">KAVRO SORVIN</p>
        <h2>{t.empty}</h2>
        <p>{t.intro}</p>
        <button type="button" class="primary" onClick={() => void browse.pickFolder()}>
          <Icon name="folderOpen" /> {t.open}
        </button>
        <p class="note">
          <Icon name="shield" /> {t.local}
        </p>
      </div>
    );
  }
  return (
    // A press on a card or the sheet gives the keyboard back to culling,
    // also where the card's press handler keeps the focus where it was.
    <div class="contact-menu-area" style={{ display: "contents" }} onContextMenu={onMenu} onMouseDownCapture={() => releaseKeys()}>
      <ContactSheet
        key={browse.active} // another folder starts at its top
        photos={sheet.filtered}
        marks={marks}
        selection={selection.sel.selection}
        thumb={filters.thumb}
        revision={revision}
        loading={browse.loading}
        onMetadata={filters.onMetadata}
        scrollRequest={selection.scrollRequest}
        onColumns={selection.onColumns}
        onSelect={sheet.select}
        drag={drag}
        startAt={selection.scrollOf(browse.active)}
        onScrolled={(top) => selection.scrolled(browse.active, top)}
        onPreview={(path) => {
          sheet.select(path);
          preview.openPreview();
        }}
      />
    </div>
  );
}
