import type { PhotoEntry } from "./wire";

// One open folder: its photos in the order the core listed them.
export interface FolderTab {
  path: string;
  photos: PhotoEntry[];
}
