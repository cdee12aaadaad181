// The page's copy of a folder listing entry.
export interface PhotoEntry {
  path: string;
  name: string;
  directory?: boolean;
  bytes: number;
  modified: number;
  companions?: string[];
}

// One open folder: its photos in the order the core listed them.
export interface FolderTab {
  path: string;
  photos: PhotoEntry[];
}
