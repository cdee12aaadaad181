import { useEffect, useState } from "preact/hooks";

import { usePage } from "../shell/context";
import type { PhotoEntry } from "../types";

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
          {expanded ? "▾" : "▸"}
        </button>
        <button type="button" class="tree-name" title={entry.path} onClick={() => openFolder(entry.path)}>
          {depth === 0 ? "⛁ " : "▭ "}
          {entry.name}
        </button>
        <button type="button" class="tree-fav" aria-label={t.addFavorite} title={t.addFavorite} onClick={() => toggleFavorite(entry.path)}>
          ☆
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
  return (
    <>
      <section class="favorites">
        <h3>
          ★ {t.favorites}
          <button type="button" title={t.addFavorite} disabled={!active} onClick={() => toggleFavorite(active)}>
            +
          </button>
        </h3>
        {favorites.length === 0 ? <p class="hint">{t.favoriteHint}</p> : null}
        {favorites.map((path) => (
          <div key={path} class="favorite" data-transfer-folder={path}>
            <button type="button" title={path} onClick={() => openFolder(path)}>
              ▭ {lastComponent(path)}
            </button>
            <button type="button" title={t.removeFavorite} aria-label={t.removeFavorite} onClick={() => toggleFavorite(path)}>
              ×
            </button>
          </div>
        ))}
      </section>
      <section class="navigator">
        <h3>
          {t.navigator}
          <button type="button" title={t.refresh} aria-label={t.refresh} onClick={reloadRoots}>
            ↻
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
