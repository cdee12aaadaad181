import { Navigator } from "../components/Navigator";
import { PaneResizer, SIDEBAR, usePaneWidth } from "../components/PaneResizer";
import type { Browse } from "./browse";
import { usePage } from "./context";

// The left column: favourites, the folder tree and the task status (reading
// the folder, reading capture dates for the date sort: `dates` read so far,
// 0 when idle). A right click on a folder row opens the folder's context menu.
export function Sidebar({ browse, dates = 0, reportError, onMenu }: { browse: Browse; dates?: number; reportError: (e: unknown) => void; onMenu: (e: MouseEvent) => void }) {
  const { t } = usePage();
  const { loading } = browse;
  const busy = loading || dates > 0;
  const [width, setWidth] = usePaneWidth(SIDEBAR);
  return (
    <>
    <aside class="sidebar" style={{ width: `${width}px` }} onContextMenu={onMenu}>
      <Navigator
        roots={browse.roots}
        favorites={browse.favorites}
        active={browse.active}
        epoch={browse.epoch}
        openFolder={(path) => void browse.openFolder(path)}
        toggleFavorite={(path) => void browse.toggleFavorite(path)}
        reloadRoots={() => void browse.reloadRoots()}
        reportError={reportError}
      />
      <section class="tasks">
        <h3>
          <span class="dot" /> {t.tasks}
        </h3>
        <p>
          <span class={busy ? "status-dot busy" : "status-dot"} /> {dates > 0 ? t.indexDates : loading ? t.read : t.ready}
        </p>
        <p class="note">{t.local}</p>
      </section>
    </aside>
    <PaneResizer size={width} setSize={setWidth} min={SIDEBAR.min} max={SIDEBAR.max} label={t.instructions} class="sidebar-resizer" />
    </>
  );
}
