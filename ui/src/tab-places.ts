// Where the user was in each open folder: its selection, focus, anchor and
// how far its contact sheet was scrolled. Leaving a tab records the place;
// coming back to it puts the place back, kept to the photos still there.

import type { SelectionState } from "./selection";
import type { PhotoEntry } from "./wire";

export interface TabPlace extends SelectionState {
  scrollTop: number; // CSS pixels from the sheet's top
}

export class TabPlaces {
  private readonly places = new Map<string, TabPlace>();
  private readonly scrolls = new Map<string, number>();

  // The sheet of `path` scrolled to `top`.
  scrolled(path: string, top: number): void {
    if (path) this.scrolls.set(path, Math.max(0, top));
  }

  // Where the sheet of `path` was last scrolled to (0 when never).
  scrollOf(path: string): number {
    return this.scrolls.get(path) ?? 0;
  }

  // The user leaves the tab of `path` with this selection.
  leave(path: string, sel: SelectionState): void {
    if (!path) return;
    this.places.set(path, { ...sel, selection: new Set(sel.selection), scrollTop: this.scrolls.get(path) ?? 0 });
  }

  // The place to show on coming back to `path`, or null when the tab has
  // none (never left). Paths no longer in the folder are dropped; a focus
  // that went falls back to nothing, as a chosen tab shows by default.
  arrive(path: string, photos: readonly PhotoEntry[]): TabPlace | null {
    const place = this.places.get(path);
    if (!place) return null;
    const present = new Set(photos.map((p) => p.path));
    return {
      selection: new Set([...place.selection].filter((p) => present.has(p))),
      focus: present.has(place.focus) ? place.focus : "",
      anchor: present.has(place.anchor) ? place.anchor : "",
      scrollTop: place.scrollTop,
    };
  }

  // The sheet of `path` starts over at its top (a folder opened or read anew).
  reset(path: string): void {
    this.places.delete(path);
    this.scrolls.delete(path);
  }

  // The tab was closed.
  forget(path: string): void {
    this.reset(path);
  }
}
