// The shapes the core and the window send and receive: command arguments,
// replies and event payloads, in the core's wire forms. The command map
// (commands.ts) and the feature modules take them from here; this module
// imports nothing, so no feature module sits between the bridge and its types.

// ---- folders and photos ----

// The page's copy of a folder listing entry.
export interface PhotoEntry {
  path: string;
  name: string;
  directory?: boolean;
  bytes: number;
  modified: number;
  companions?: string[];
  unreadableName?: boolean; // the name is not UTF-8: the path cannot name the file
}

// `identify_photo`: what the file's first bytes say it is.
export interface FormatDetection {
  extension: string;
  signature: string;
  raw_candidate: boolean;
  extension_only: boolean;
}

// `folder_access`: what the context menu may offer for a folder.
export interface FolderAccess {
  renameable: boolean;
  writable: boolean;
}

// ---- the catalogue ----

// The colour labels in the order the page offers them.
export const LABELS = ["none", "red", "orange", "yellow", "green", "blue", "purple", "gray"] as const;
export type Label = (typeof LABELS)[number];

export interface Mark {
  path: string;
  rating: number;
  label: Label;
  pick: number;
}

// Why marks are not being saved in this session (null while they are): the
// user went on without a catalogue that can be written.
export type CatalogProblem = "readOnly" | "catalogReadOnly" | "full" | "damaged" | "other";
export type CatalogStatus = { problem: CatalogProblem; detail: string } | null;

// The crop guide: a rectangle in fractions of the displayed image.
export interface Crop {
  x: number;
  y: number;
  width: number;
  height: number;
}

// ---- previews and what they show ----

// `photo_metadata`: the camera facts of one photo.
export interface PhotoMetadata {
  camera: string;
  lens: string;
  iso: number | null;
  aperture: number | null;
  exposure: number | null;
  capturedAt: string;
  width: number;
  height: number;
  source: string;
}

// `preview_info`: where the shown preview came from.
export type PreviewOrigin = {
  engine: string;
  method: string;
  make: string;
  model: string;
  decoder: string;
  rawWidth: number;
  rawHeight: number;
  flip: number;
  bits: number;
  width: number;
  height: number;
  elapsed_ms: number;
};

// `preview_analysis`: the histogram, the clipped shares and the overlay file.
export interface Analysis {
  red: number[];
  green: number[];
  blue: number[];
  pixels: number;
  highlights: number;
  shadows: number;
  width: number;
  height: number;
  overlay: string;
}

// The "benchmark-progress" event of a running `benchmark_run`.
export interface BenchProgress {
  phase: string;
  done: number;
  total: number;
}

export interface BenchResult {
  report: string;
  result: { available: number; distinctContent: number; scaleVerified: boolean };
}

// ---- XMP ----

export type SyncState = "new" | "synced" | "local" | "external" | "conflict";

export interface XmpRow {
  path: string;
  kind: "sidecar" | "embedded";
  fingerprint: string;
  rating: number;
  rawLabel: string;
  state: SyncState;
  local: Mark;
  backup: boolean;
  [key: string]: unknown;
}

export type Direction = "read" | "write" | "restore";

// ---- copies, moves, drags out of the window ----

// The "transfer-progress" event of a running transfer.
export interface TransferProgress {
  phase: string;
  filesDone?: number;
  filesTotal?: number;
  current?: string;
}

export interface ReportItem {
  source: string;
  destination: string;
  moved?: boolean;
  // The destination already held this very file (byte for byte): nothing was copied.
  alreadyPresent?: boolean;
}

export interface Report {
  // How many paths the request named.
  selected?: number;
  items?: ReportItem[];
  errors?: string[];
  warnings?: string[];
  cancelled?: boolean;
  filesSkipped?: number;
  durationMs?: number;
  reusedSources?: string[];
  folders?: Array<[string, string]>;
  // With an "INSUFFICIENT_DISK_SPACE" refusal: the bytes needed at the
  // destination and the bytes free there.
  diskSpace?: { neededBytes: number; freeBytes: number };
}

// What a paste takes from the clipboard: the files and folders, the files
// left out (no photos or sidecars), and whether a file manager cut them.
export interface ClipboardPaste {
  paths: string[];
  skipped: string[];
  cut: boolean;
  // Files no longer there, items on another computer (their addresses) and
  // files whose names are not UTF-8 text: named, not pasted.
  missing: string[];
  remote: string[];
  unreadable: string[];
  // The folders among `paths`, named again.
  folders: string[];
  // Symbolic links, items that cannot be read and "file:" addresses that
  // name no file: named, not pasted.
  links: string[];
  inaccessible: string[];
  invalid: string[];
}

// A drop area of the page, in window pixels.
export interface DropTarget {
  x: number;
  y: number;
  width: number;
  height: number;
}

// ---- editor hand-off ----

export type HandoffTarget = "lightroom" | "captureOne" | "photoshop" | "pagora" | "bridge" | "finder";
export type HandoffScope = "folder" | "selected" | "filtered";

export interface HandoffApplication {
  target: HandoffTarget;
  path: string;
  bundleId: string;
  name: string; // the application's own name, as its desktop entry gives it
  version: string; // empty when neither the entry nor its package says it
  workflowProtocol: number | null;
  // How its entry takes files; absent: a list of files in one start.
  opens?: "files" | "one-file" | "folder" | "nothing";
}

export interface HandoffPhoto {
  sourceRaw?: { path: string; sha256: string; recipe: string };
  index: number;
  path: string;
  catalogPath: string;
  bytes: number;
  modified: string; // decimal nanoseconds since the epoch
  rating: number;
  label: string;
  pick: number;
  metadata: { target: string; fingerprint: string; rating: number; label: string; rawLabel: string; state: string } | null;
  metadataError: string | null;
}

export interface HandoffPlan {
  protocol: string;
  schemaVersion: number;
  id: string;
  target: HandoffTarget;
  scope: string;
  createdAt: number;
  expiresAt: number;
  count: number;
  photos: HandoffPhoto[];
  application: HandoffApplication | null;
  warnings: string[];
  blockers: string[];
}

export interface HandoffReceipt {
  id: string;
  count: number;
  status: string;
  manifest: string;
  pluginManifest: string | null;
  metadataWritten: number;
  // JPEG, TIFF and DNG photos whose marks were written inside them.
  embeddedWritten: number;
  warnings: string[];
  errors: string[];
  application: HandoffApplication | null;
}

// ---- album layout working copies ----

export interface LayoutOptions {
  destination: string;
  widthCm: number;
  heightCm: number;
  dpi: number;
}

export interface LayoutReview {
  id: string;
  workflowId: string;
  options: LayoutOptions;
  count: number;
  rows: Array<{
    source: string;
    width: number;
    height: number;
    requiredWidth: number;
    requiredHeight: number;
    effectiveDpi: number;
    enough: boolean;
    raw: boolean;
  }>;
  requiredBytes: number;
  freeBytes: number;
  profile: string;
  quality: number;
  recipe: string;
}

export interface LayoutReport {
  id: string;
  count: number;
  cancelled: boolean;
  copies: Array<{
    source: string;
    sourceSha256: string;
    jpeg: string;
    jpegSha256: string;
    width: number;
    height: number;
    profile: string;
    recipe: string;
    reused: boolean;
  }>;
  references: string[];
  errors: string[];
  warnings: string[];
}

// The "layout-progress" event of a running `layout_execute`.
export interface LayoutProgress {
  done: number;
  total: number;
  file: string;
  phase: string;
}

// ---- updates ----

export type Channel = "stable" | "beta";

// `update_status`: whether updating is configured in this build, and what
// the installation allows: "user" (a bundle this user can replace),
// "package" (one the system's package manager holds and updates), "system"
// (one this user cannot write, installed for the whole system), "build" (run
// from its build folder).
export interface UpdateStatus {
  configured: boolean;
  installation: "user" | "package" | "system" | "build";
}

// `update_check`: the version a channel offers and its notes.
export interface Offered {
  version: string;
  body: string | null;
}
