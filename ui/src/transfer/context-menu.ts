// The page's own right-click menu for folders and photos, and the small form
// that creates or renames a folder.

import type { Invoke } from "../host-bridge";

export const NEW_FOLDER_NAME = "SELECTATE";

export interface MenuRecord {
  x: number;
  y: number;
  folder: string | null;
  paths: string[];
  writable: boolean;
  renameable: boolean;
}

export interface FolderForm {
  path: string;
  rename: boolean;
  name: string;
}

// Where a menu opened at the pointer is drawn: its corner at the pointer,
// turned to the left or upwards only when it would leave the window on that
// side, and kept inside the window when it fits neither way.
export function placeMenu(px: number, py: number, menuWidth: number, menuHeight: number, width: number, height: number): { left: number; top: number } {
  const side = (p: number, size: number, room: number) => {
    if (p + size <= room) return p;
    if (p - size >= 0) return p - size;
    return Math.max(0, room - size);
  };
  return { left: side(px, menuWidth, width), top: side(py, menuHeight, height) };
}

export function openMenuRecord(px: number, py: number, paths: string[], folder?: string): MenuRecord {
  return {
    x: px,
    y: py,
    folder: folder ?? null,
    paths,
    writable: folder === undefined,
    renameable: false,
  };
}

export function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function createForm(folder: string): FolderForm {
  return { path: folder, rename: false, name: NEW_FOLDER_NAME };
}

export function renameForm(folder: string): FolderForm {
  return { path: folder, rename: true, name: lastSegment(folder) };
}

export type ItemId =
  | "open"
  | "openFinder"
  | "createFolder"
  | "renameFolder"
  | "openIn"
  | "copy"
  | "paste"
  | "copyTo"
  | "moveTo"
  | "refresh"
  | "favorite"
  | "selectFiltered";

export interface MenuItem {
  id: ItemId;
  enabled: boolean;
}

// The items of a menu, in order, with whether each can be used.
export function menuItems(menu: MenuRecord, transferRunning: boolean): MenuItem[] {
  const folder = menu.folder !== null;
  const items: MenuItem[] = [];
  if (folder) {
    items.push(
      { id: "open", enabled: true },
      { id: "openFinder", enabled: true },
      { id: "createFolder", enabled: menu.writable },
      { id: "renameFolder", enabled: menu.renameable },
    );
  }
  items.push(
    { id: "openIn", enabled: !transferRunning },
    { id: "copy", enabled: true },
    { id: "paste", enabled: !folder || menu.writable },
    { id: "copyTo", enabled: true },
    { id: "moveTo", enabled: !folder || menu.renameable },
  );
  if (folder) items.push({ id: "refresh", enabled: true }, { id: "favorite", enabled: true });
  else items.push({ id: "selectFiltered", enabled: true });
  return items;
}

export interface FolderCalls {
  invoke: Invoke;
  followRename(from: string, to: string): Promise<void>;
  openFolder(path: string): Promise<void>;
  refresh(): Promise<void>;
}

// Submits the folder form: resolves with null on success (the form closes)
// or with the status text to show (the form stays open).
export async function submitFolderForm(form: FolderForm, calls: FolderCalls, folderError: string): Promise<string | null> {
  let made: string;
  try {
    made = form.rename
      ? await calls.invoke("folder_rename", { path: form.path, name: form.name })
      : await calls.invoke("folder_create", { parent: form.path, name: form.name });
  } catch (e) {
    return `${folderError}: ${typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e)}`;
  }
  if (form.rename) await calls.followRename(form.path, made);
  else await calls.openFolder(made);
  await calls.refresh();
  return null;
}
