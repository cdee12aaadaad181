import { useEffect, useState } from "preact/hooks";

import { rootFolderName } from "../messages";
import { usePage } from "../shell/context";
import type { PhotoEntry } from "../wire";
import { Icon } from "./Icon";
import { FAVORITES_MIN, FAVORITES_SHARE, PaneResizer } from "./PaneResizer";

export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

interface NodeProps {
  entry: { path: string; name: string };
  depth: number;
  active: string;
  epoch: number;
  openFolder: (path: string) => void;
  toggleFavorite: (path: string) => void;
  reportError: (e: unknown) => void;
}

function TreeNode(props: NodeProps) {
  const { entry, depth, active, epoch, openFolder, toggleFavorite, reportError } = props;
  const { invoke, t } = usePage();
  const listFolders = (path: string) => invoke("folders", { path });
  const [expanded, setExpanded] = useState(false);
  const [children, setChildren] = useState<PhotoEntry[]>([]);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!expanded) return;
    listFolders(entry.path).then(setChildren, reportError);
  }, [epoch]);

  const toggle = async () => {
    if (expanded) {
      setExpanded(false);
      return;
    }
    setBusy(true);
    try {
      setChildren(await listFolders(entry.path));
      setExpanded(true);
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <div
        class={entry.path === active ? "tree-row active" : "tree-row"}
        data-transfer-folder={entry.path}
        style={{ paddingLeft: `${8 + 14 * depth}px` }}
      >
        <button type="button" class={expanded ? "chevron expanded" : "chevron"} aria-label={entry.name} disabled={busy} onClick={() => void toggle()}>
          <Icon name="chevron" size={12} />
        </button>
        <button type="button" class="tree-name" title={entry.path} onClick={() => openFolder(entry.path)}>
          <Icon name={depth === 0 ? "drive" : "folder"} class="folder-icon" />
          {depth === 0 && entry.path === "/" ? rootFolderName(t) : entry.name}
        </button>
        <button type="button" class="tree-fav" aria-label={t.addFavorite} title={t.addFavorite} onClick={() => toggleFavorite(entry.path)}>
          <Icon name="star" size={12} />
        </button>
      </div>
      {expanded
        ? children.map((c) => <TreeNode key={c.path} {...props} entry={c} depth={depth + 1} />)
        : null}
    </>
  );
}

export function Navigator({
  roots,
  favorites,
  active,
  epoch,
  openFolder,
  toggleFavorite,
  reloadRoots,
  reportError,
}: {
  roots: PhotoEntry[];
  favorites: string[];
  active: string;
  epoch: number;
  openFolder: (path: string) => void;
  toggleFavorite: (path: string) => void;
  reloadRoots: () => void;
  reportError: (e: unknown) => void;
}) {
  const { t } = usePage();
  const [favoritesHeight, setFavoritesHeight] = useState<number | null>(null);
  return (
    <>
      <section class="favorites" style={favoritesHeight === null ? undefined : { height: `${favoritesHeight}px` }}>
        <h3>
          <span class="heading-title">
            <Icon name="star" size={11} /> {t.favorites}
          </span>
          <button type="button" title={t.addFavorite} aria-label={t.addFavorite} disabled={!active} onClick={() => toggleFavorite(active)}>
            <Icon name="plus" size={13} />
          </button>
        </h3>
        {favorites.length === 0 ? <p class="hint">{t.favoriteHint}</p> : null}
        {favorites.map((path) => (
          <div key={path} class="favorite" data-transfer-folder={path}>
            <button type="button" class="favorite-name" title={path} onClick={() => openFolder(path)}>
              <Icon name="folder" class="folder-icon" />
              <span>{lastComponent(path)}</span>
            </button>
            <button type="button" title={t.removeFavorite} aria-label={t.removeFavorite} onClick={() => toggleFavorite(path)}>
              <Icon name="cross" size={12} />
            </button>
          </div>
        ))}
      </section>
      <PaneResizer
        size={favoritesHeight}
        setSize={setFavoritesHeight}
        axis="y"
        min={FAVORITES_MIN}
        max={() => FAVORITES_SHARE * (document.querySelector(".sidebar")?.clientHeight ?? 0)}
        measure={(handle) => (handle.previousElementSibling as HTMLElement | null)?.getBoundingClientRect().height ?? FAVORITES_MIN}
        label={t.favorites}
        class="favorites-resizer"
      />
      <section class="navigator">
        <h3>
          <span class="heading-title">{t.navigator}</span>
          <button type="button" title={t.refresh} aria-label={t.refresh} onClick={reloadRoots}>
            <Icon name="refresh" size={12} />
          </button>
        </h3>
        <div class="tree">
          {roots.map((r) => (
            <TreeNode
              key={r.path}
              entry={r}
              depth={0}
              active={active}
              epoch={epoch}
              openFolder={openFolder}
              toggleFavorite={toggleFavorite}
              reportError={reportError}
            />
          ))}
        </div>
      </section>
    </>
  );
}
