// The saved workspace record ("workspace-v1").

import { clampThumb, isPickFilter, type PickFilter } from "./filter";
import type { FolderTab } from "./types";

export const WORKSPACE_KEY = "workspace-v1";
export const RESTORE_LIMIT = 12;
const RESTORABLE_SORTS = ["name", "date", "size", "rating"];

export interface Workspace {
  paths: string[];
  active: string;
  selection: string[];
  focus: string;
  filter: string;
  sort: string;
  thumb: number;
}

export interface RestorePlan {
  paths: string[]; // the tabs to read, in order
  active: unknown;
  selection: unknown;
  focus: unknown;
  filter: PickFilter | null;
  sort: string | null;
  thumb: number | null;
}

// Reads the stored text; null when there is nothing to restore. Throws when
// the text is not JSON.
export function restorePlan(text: string | null): RestorePlan | null {
  const record: unknown = text === null ? null : JSON.parse(text);
  if (!record || typeof record !== "object") return null;
  const r = record as Record<string, unknown>;
  if (!Array.isArray(r.paths)) return null;
  return {
    paths: r.paths.slice(0, RESTORE_LIMIT).filter((p): p is string => typeof p === "string"),
    active: r.active,
    selection: r.selection,
    focus: r.focus,
    filter: isPickFilter(r.filter) ? r.filter : null,
    sort: typeof r.sort === "string" && RESTORABLE_SORTS.includes(r.sort) ? r.sort : null,
    thumb: typeof r.thumb === "number" && Number.isFinite(r.thumb) ? clampThumb(r.thumb) : null,
  };
}

// The active tab, selection and focus after the tabs were read.
export function restoredView(plan: RestorePlan, tabs: readonly FolderTab[]) {
  const active = tabs.find((t) => t.path === plan.active) ?? tabs[0];
  if (!active) return null;
  const photos = new Set(active.photos.map((p) => p.path));
  const selection = Array.isArray(plan.selection)
    ? plan.selection.filter((p): p is string => typeof p === "string" && photos.has(p))
    : [];
  const focus =
    typeof plan.focus === "string" && photos.has(plan.focus) ? plan.focus : (active.photos[0]?.path ?? "");
  return { active: active.path, selection, focus };
}

// Writes the newest record at most `delayMs` after the first change not yet
// written, even while changes keep coming (capture dates read for a large
// folder change the tabs for seconds), and at once on `flush` (the page
// going away, the window closing): the open folders are never lost to a
// timer that kept being put off.
export class WorkspaceWriter {
  // The newest state, made into text only when it is written: a key held
  // on the sheet changes the selection every frame.
  private pending: (() => string) | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly write: (text: string) => void,
    private readonly delayMs = 150,
  ) {}

  set(text: () => string): void {
    this.pending = text;
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), this.delayMs);
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const text = this.pending;
    this.pending = null;
    if (text !== null) this.write(text());
  }
}
