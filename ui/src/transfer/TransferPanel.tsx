import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import type { Messages } from "../messages";
import { usePage } from "../shell/context";
import { createForm, lastSegment, menuItems, openMenuRecord, placeMenu, renameForm, submitFolderForm, type FolderForm, type ItemId, type MenuRecord } from "./context-menu";
import type { TransferController, TransferState } from "./controller";
import { changedAtDestination, decimal, destinationLine, errorLineText, isRefusal, panelHeading, photoCounts, phaseLabel, refusalText, verdictText, warningText } from "./report";

export interface OverlayProps {
  controller: TransferController;
  favorites: string[];
  onOpen: (path: string) => Promise<void>;
  onFavorite: (path: string) => void;
  onRefreshFolders: () => void;
  onRenamed: (from: string, to: string) => Promise<void>;
  onRefresh: () => Promise<void>;
  openIn: (scope: "folder" | "selected", paths: string[]) => void;
  copy: (paths: string[]) => void;
  paste: (folder?: string) => void;
  menuRef: { current: ((e: MouseEvent, paths: string[], folder?: string) => void) | null };
}

export function useTransferState(c: TransferController): TransferState {
  const [state, setState] = useState(c.state);
  useEffect(() => {
    setState(c.state);
    return c.subscribe(() => setState(c.state));
  }, [c]);
  return state;
}

function count(n: number): string {
  return n > 0 ? String(n) : "…";
}

function Panel({ c, s }: { c: TransferController; s: TransferState }) {
  const { t } = usePage();
  if (!s.running && !s.report && !s.message) return null;
  const phase = s.progress?.phase;
  const label = phaseLabel(t, phase) ?? t.transfer;
  const { copy, verified, total } = s.counters;
  const report = s.report;
  const counts = report ? photoCounts(report, s.lastPaths) : null;
  const refused = report ? isRefusal(report) : false;
  const heading = panelHeading(t, s);
  return (
    <section class="transfer-panel" aria-label={t.transfer}>
      {heading ? <h3>{heading}</h3> : null}
      {s.running ? (
        <>
          <p>
            1. {t.transferPrepare}: {count(total)} {t.photos}
          </p>
          <p>
            2. {t.transferCopy}: {copy}/{count(total)}
          </p>
          {total > 0 ? <progress value={copy} max={total} /> : <progress />}
          <p>
            3. {t.transferVerify}: {verified}/{count(total)}
          </p>
          {total > 0 ? <progress value={verified} max={total} /> : <progress />}
          <p>
            {label}: {s.progress?.filesDone ?? 0}/{count(s.progress?.filesTotal ?? 0)}
          </p>
          <small>{s.progress?.current ?? ""}</small>
          {s.cancelling ? (
            <p role="status">{t.transferCancelling}</p>
          ) : s.cancelTooLate ? (
            <p role="status">{t.transferCancelTooLate}</p>
          ) : c.canCancel() ? (
            <button type="button" onClick={() => c.cancel()}>
              {t.cancelTransfer}
            </button>
          ) : null}
        </>
      ) : null}
      {report && refused ? (
        <>
          <small>{destinationLine(s.lastDestination, report)}</small>
          <p role="alert">{refusalText(t, report)}</p>
        </>
      ) : null}
      {report && counts && !refused ? (
        <>
          <p>
            {t.copiedFiles}: {counts.copied} · {t.movedFiles}: {counts.moved} · {t.transferSkipped}: {report.filesSkipped ?? 0}
            {counts.present > 0 ? ` · ${t.transferAlreadyThere}: ${counts.present}` : ""}
            {counts.left > 0 ? ` · ${t.transferLeft}: ${counts.left}` : ""}
            {report.cancelled ? ` · ${t.transferCancelled}` : ""}
          </p>
          <p>
            {t.transferDuration}: {decimal(t, (report.durationMs ?? 0) / 1000)} s · {t.transferErrors}: {report.errors?.length ?? 0}
          </p>
          <small>{s.handedOut ? t.transferHandedOut : destinationLine(s.lastDestination, report)}</small>
          {report.errors?.length ? (
            <p role="alert">
              {t.transferError}: {report.errors.map((e) => errorLineText(t, e)).join(" · ")}
            </p>
          ) : null}
          {report.warnings?.length ? <p role="status">{report.warnings.map((w) => warningText(t, w)).join(" · ")}</p> : null}
          <small>{verdictText(t, report)}</small>
        </>
      ) : null}
      {s.message ? <p role="status">{s.message}</p> : null}
      {!s.running && s.record ? (
        <button type="button" class="primary" title={s.record.destination} onClick={() => void c.resume()}>
          {`${t.transferResumeInto} ${lastSegment(s.record.destination) || s.record.destination} (${s.record.paths.length} ${t.photos})`}
        </button>
      ) : null}
      {!s.running && s.record && report && changedAtDestination(report) ? (
        <button type="button" title={s.record.destination} onClick={() => void c.freshCopy()}>
          {t.transferFreshCopy}
        </button>
      ) : null}
      {!s.running ? (
        <button type="button" onClick={() => c.clearResult()}>
          {t.close}
        </button>
      ) : null}
    </section>
  );
}

const ITEM_KEYS: Record<Exclude<ItemId, "favorite" | "openIn">, keyof Messages> = {
  open: "open",
  openFinder: "openFinder",
  createFolder: "createFolder",
  renameFolder: "renameFolder",
  copy: "copy",
  paste: "paste",
  copyTo: "copyTo",
  moveTo: "moveTo",
  refresh: "refresh",
  selectFiltered: "selectFiltered",
};

// The transfer panel, the file context menu and the folder form.
export function TransferOverlay(p: OverlayProps) {
  const { invoke, t } = usePage();
  const c = p.controller;
  const s = useTransferState(c);
  const [menu, setMenu] = useState<MenuRecord | null>(null);
  const [form, setFormState] = useState<FolderForm | null>(null);
  // A refused name is told in the form itself and goes with it.
  const [formError, setFormError] = useState("");
  const setForm = (next: FolderForm | null) => {
    if (next === null || next.path !== form?.path || next.rename !== form?.rename) setFormError("");
    setFormState(next);
  };
  const menuNow = useRef<MenuRecord | null>(null);
  // The menu opens at the pointer; once drawn, its real size decides whether
  // it turns to the left or upwards to stay inside the window.
  const menuBox = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const el = menuBox.current;
    if (!menu || !el) return;
    const at = placeMenu(menu.x, menu.y, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight);
    el.style.left = `${at.left}px`;
    el.style.top = `${at.top}px`;
  });
  menuNow.current = menu;
  const closeMenu = () => {
    menuNow.current = null;
    setMenu(null);
  };
  c.closeMenu = closeMenu;

  // Escape closes an open menu, before the page's own keys see it.
  useEffect(() => {
    if (!menu) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      closeMenu();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [menu !== null]);

  p.menuRef.current = (e, paths, folder) => {
    e.preventDefault();
    e.stopPropagation();
    const record = openMenuRecord(e.clientX, e.clientY, paths, folder);
    menuNow.current = record;
    setMenu(record);
    if (folder === undefined) return;
    invoke("folder_access", { path: folder }).then(
      (access) => {
        if (menuNow.current !== record) return;
        const next = { ...record, writable: Boolean(access?.writable), renameable: Boolean(access?.renameable) };
        menuNow.current = next;
        setMenu(next);
      },
      () => {},
    );
  };

  const act = (id: ItemId, m: MenuRecord) => {
    const folder = m.folder ?? "";
    switch (id) {
      case "open":
        closeMenu();
        void p.onOpen(folder);
        return;
      case "openFinder":
        closeMenu();
        invoke("folder_reveal", { path: folder }).catch((e) => c.setMessage(typeof e === "string" ? e : String(e)));
        return;
      case "createFolder":
        closeMenu();
        setForm(createForm(folder));
        return;
      case "renameFolder":
        closeMenu();
        setForm(renameForm(folder));
        return;
      case "openIn":
        closeMenu();
        p.openIn(m.folder !== null ? "folder" : "selected", m.folder !== null ? [folder] : m.paths);
        return;
      case "copy":
        closeMenu();
        p.copy(m.paths);
        return;
      case "paste":
        if (c.running) return;
        closeMenu();
        p.paste(m.folder ?? undefined);
        return;
      case "copyTo":
      case "moveTo":
        if (c.running) return;
        void c.copyTo(m.paths, id === "moveTo");
        return;
      case "refresh":
        closeMenu();
        p.onRefreshFolders();
        return;
      case "favorite":
        closeMenu();
        p.onFavorite(folder);
        return;
      case "selectFiltered":
        window.dispatchEvent(new Event("kavro-sorvin-filtered"));
        closeMenu();
        return;
    }
  };

  const text = (id: ItemId, m: MenuRecord): string => {
    if (id === "openIn") return m.folder === null ? `${t.workflow.title} (${m.paths.length})` : t.workflow.title;
    if (id === "favorite") return m.folder !== null && p.favorites.includes(m.folder) ? t.removeFavorite : t.addFavorite;
    return t[ITEM_KEYS[id]] as string;
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!form || !form.name) return;
    const status = await submitFolderForm(
      form,
      { invoke, followRename: p.onRenamed, openFolder: p.onOpen, refresh: p.onRefresh },
      t.folderError,
    );
    if (status === null) setForm(null);
    else setFormError(status);
  };

  return (
    <>
      <Panel c={c} s={s} />
      {menu ? (
        <>
          <div
            class="context-backdrop"
            onClick={closeMenu}
            onContextMenu={(e) => {
              e.preventDefault();
              closeMenu();
            }}
          />
          <div class="file-context" role="menu" ref={menuBox} style={{ left: menu.x, top: menu.y }} onClick={(e) => e.stopPropagation()}>
            {menuItems(menu, s.running).map((item) => (
              <button key={item.id} type="button" role="menuitem" disabled={!item.enabled} onClick={() => act(item.id, menu)}>
                {text(item.id, menu)}
              </button>
            ))}
          </div>
        </>
      ) : null}
      {form ? (
        <div class="modal-backdrop">
          <form class="modal" onSubmit={(e) => void submit(e)}>
            <h2>{form.rename ? t.renameFolder : t.createFolder}</h2>
            <p>{form.path}</p>
            <label>
              {t.folderName}
              <input
                type="text"
                required
                autoFocus
                value={form.name}
                onInput={(e) => setForm({ ...form, name: (e.target as HTMLInputElement).value })}
              />
            </label>
            {formError ? <p role="alert">{formError}</p> : null}
            <button type="submit" class="primary">
              {t.saveFolder}
            </button>
            <button type="button" onClick={() => setForm(null)}>
              {t.cancel}
            </button>
          </form>
        </div>
      ) : null}
    </>
  );
}
