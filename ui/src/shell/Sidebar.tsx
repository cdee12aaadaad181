import { Navigator } from "../components/Navigator";
import { PaneResizer, SIDEBAR, usePaneWidth } from "../components/PaneResizer";
import type { Browse } from "./browse";
import { usePage } from "./context";

// The left column: favourites, the folder tree and the task status. A right
// click on a folder row opens the folder's context menu.
export function Sidebar({ browse, reportError, onMenu }: { browse: Browse; reportError: (e: unknown) => void; onMenu: (e: MouseEvent) => void }) {
  const { t } = usePage();
  const { loading } = browse;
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
          <span class={loading ? "status-dot busy" : "status-dot"} /> {loading ? t.read : t.ready}
        </p>
        <p class="note">{t.local}</p>
      </section>
    </aside>
    <PaneResizer size={width} setSize={setWidth} min={SIDEBAR.min} max={SIDEBAR.max} label={t.instructions} class="sidebar-resizer" />
    </>
  );
}
