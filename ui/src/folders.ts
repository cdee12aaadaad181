// Opening folders into tabs. Every load takes a new generation; a load whose
// generation is no longer current drops its answer.

import type { Invoke } from "./host-bridge";
import type { FolderTab } from "./types";
import type { Mark, PhotoEntry } from "./wire";

export interface FolderView {
  ready(): boolean;
  tabs(): readonly FolderTab[];
  setLoading(on: boolean): void;
  setReady(): void;
  raiseRevision(): void;
  merge(marks: Mark[]): void;
  // Put the record at the end of the tabs, make it active, focus its first photo.
  show(record: FolderTab): void;
  // Make an open tab active with an empty selection and no focus.
  activate(path: string): void;
  stopCaptureDates(): void;
  // Replace tab records by refreshed ones with the same path.
  replace(records: FolderTab[]): void;
  raiseEpoch(): void;
  reloadRoots(): void;
  clearError(): void;
  reportError(error: unknown): void;
}

export class Folders {
  private generation = 0;
  requested = "";

  constructor(
    private readonly invoke: Invoke,
    private readonly view: FolderView,
  ) {}

  // A new generation: every earlier load drops its answer.
  take(): number {
    return ++this.generation;
  }

  current(g: number): boolean {
    return g === this.generation;
  }

  // The folder's photos with their marks. Marks that cannot be read (a
  // damaged catalogue) never hide the photos: they come without, and the
  // failure is given beside them.
  async list(path: string): Promise<{ photos: PhotoEntry[]; marks: Mark[]; marksFailure?: unknown }> {
    const photos = await this.invoke("photos", { path });
    try {
      const marks = await this.invoke("load_marks", { paths: photos.map((p) => p.path) });
      return { photos, marks };
    } catch (marksFailure) {
      return { photos, marks: [], marksFailure };
    }
  }

  async refresh(): Promise<void> {
    const records = await refreshAll(this, this.view.tabs(), (m) => this.view.merge(m));
    this.view.replace(records);
    this.view.raiseEpoch();
    this.view.reloadRoots();
  }

  async open(path: string, force = false): Promise<void> {
    this.requested = path;
    const g = this.take();
    if (!force && this.view.ready() && this.view.tabs().some((t) => t.path === path)) {
      // Supersedes any load still running, which will drop its answer
      // without clearing the flag.
      this.view.setLoading(false);
      this.view.activate(path);
      return;
    }
    this.view.stopCaptureDates();
    this.view.setLoading(true);
    try {
      const { photos, marks, marksFailure } = await this.list(path);
      if (!this.current(g)) return;
      this.view.setReady();
      if (force) this.view.raiseRevision();
      this.view.merge(marks);
      this.view.show({ path, photos });
      if (marksFailure === undefined) this.view.clearError();
      else this.view.reportError(marksFailure);
    } catch (error) {
      this.view.reportError(error);
    } finally {
      if (this.current(g)) this.view.setLoading(false);
    }
  }
}

// Reads every open folder again at once; a folder that fails keeps its old
// record. Returns the refreshed records.
export async function refreshAll(folders: Folders, tabs: readonly FolderTab[], merge: (m: Mark[]) => void): Promise<FolderTab[]> {
  return Promise.all(
    tabs.map(async (tab) => {
      try {
        const { photos, marks } = await folders.list(tab.path);
        merge(marks);
        return { path: tab.path, photos };
      } catch {
        return tab;
      }
    }),
  );
}

// The selection and focus of the active folder after its photos changed.
export function keepInFolder(selection: ReadonlySet<string>, focus: string, photos: readonly PhotoEntry[]) {
  const present = new Set(photos.map((p) => p.path));
  return {
    selection: new Set([...selection].filter((p) => present.has(p))),
    focus: present.has(focus) ? focus : (photos[0]?.path ?? ""),
  };
}
