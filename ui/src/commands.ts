// Every command the page can send, by name: what it takes and what it answers.
//
// The core's commands are the ones its dispatcher registers (src/commands/),
// the window's are its host operations (`plugin:...`). Argument keys are the
// ones the core reads; replies are the core's wire forms. A command without
// arguments takes `{}`; a command that answers null has the reply `void`.
// Rejections are not typed: every command rejects with a text, `thumbnail`
// with an object `{code, details}`.

import type { Mark } from "./marks/store";
import type { PhotoMetadata } from "./metadata-loader";
import type { Direction, XmpRow } from "./metadata-sync/controller";
import type { Analysis } from "./preview/analysis";
import type { Crop } from "./preview/crop";
import type { BenchResult } from "./settings/benchmark";
import type { Channel, Offered } from "./settings/updates";
import type { Report } from "./transfer/controller";
import type { PhotoEntry } from "./types";

export type NoArgs = Record<string, never>;

// ---- wire forms the page declares nowhere else ----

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

// ---- editor hand-off ----

export type HandoffTarget = "lightroom" | "captureOne" | "photoshop" | "pagora" | "bridge" | "finder";
export type HandoffScope = "folder" | "selected" | "filtered";

export interface HandoffApplication {
  target: HandoffTarget;
  path: string;
  bundleId: string;
  version: string;
  workflowProtocol: number | null;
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
  warnings: string[];
  errors: string[];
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

// ---- drags out of the window ----

// A drop area of the page, in window pixels.
export interface DropTarget {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The arguments of `metadata_apply` and `metadata_restore` (the core reads
// only `row` for a restore).
interface RowArgs {
  row: XmpRow;
  direction: Direction;
  allowEmbedded: boolean;
}

export interface Commands {
  // ---- folders and photos ----
  roots: { args: NoArgs; reply: PhotoEntry[] };
  folders: { args: { path: string }; reply: PhotoEntry[] };
  photos: { args: { path: string }; reply: PhotoEntry[] };
  source_available: { args: { path: string }; reply: boolean };
  identify_photo: { args: { path: string }; reply: FormatDetection };
  favorites: { args: NoArgs; reply: string[] };
  favorite: { args: { path: string; add: boolean }; reply: void };
  folder_access: { args: { path: string }; reply: FolderAccess };
  // The reply is the new folder's path.
  folder_create: { args: { parent: string; name: string }; reply: string };
  folder_rename: { args: { path: string; name: string }; reply: string };
  folder_reveal: { args: { path: string }; reply: void };

  // ---- the catalogue ----
  load_marks: { args: { paths: readonly string[] }; reply: Mark[] };
  save_marks: { args: { marks: Mark[] }; reply: void };
  // The photos are folder entries as `photos` listed them.
  viewed_list: { args: { photos: readonly PhotoEntry[] }; reply: string[] };
  viewed_mark: { args: { path: string }; reply: void };
  load_crop: { args: { path: string }; reply: Crop | null };
  save_crop: { args: { path: string; crop: Crop | null }; reply: void };
  // The reply is the backup's path.
  catalog_backup: { args: NoArgs; reply: string };

  // ---- previews and what they show ----
  // The reply is the preview file's path (shown through the asset scheme).
  thumbnail: { args: { path: string; size: number }; reply: string };
  preview_info: { args: { path: string; size: number }; reply: PreviewOrigin };
  photo_metadata: { args: { path: string }; reply: PhotoMetadata };
  preview_analysis: { args: { path: string; size: number; high: number; low: number }; reply: Analysis };
  benchmark_run: { args: { path: string; limit: number }; reply: BenchResult };
  benchmark_cancel: { args: NoArgs; reply: void };

  // ---- XMP ----
  metadata_inspect: { args: { path: string }; reply: XmpRow };
  metadata_apply: { args: RowArgs; reply: XmpRow };
  metadata_restore: { args: RowArgs; reply: XmpRow };

  // ---- copies, moves, the clipboard ----
  transfer_run: {
    args: { paths: readonly string[]; destination: string; includeJpeg: boolean; moving: boolean; confirmed: boolean; requestId?: string | null };
    reply: Report;
  };
  transfer_cancel: { args: NoArgs; reply: void };
  // The reply is the number of files put on the clipboard.
  clipboard_set: { args: { paths: readonly string[]; includeJpeg: boolean }; reply: number };
  clipboard_get: { args: NoArgs; reply: string[] };

  // ---- drags out of the window ----
  // The reply is the drag's token.
  drag_begin: { args: { paths: readonly string[]; includeJpeg: boolean; targets: DropTarget[] }; reply: string };
  drag_drop: { args: { token: string; destination: string; moving: boolean; confirmed: boolean }; reply: Report };
  drag_accept: { args: { token: string; accepted: boolean }; reply: void };
  drag_discard: { args: { token: string }; reply: void };

  // ---- editor hand-off ----
  workflow_apps: { args: NoArgs; reply: HandoffApplication[] };
  workflow_prepare: { args: { paths: readonly string[]; scope: HandoffScope; target: HandoffTarget }; reply: HandoffPlan };
  workflow_execute: { args: { id: string; writeXmp: boolean; confirmed: boolean }; reply: HandoffReceipt };

  // ---- album layout ----
  layout_review: { args: { id: string; options: LayoutOptions }; reply: LayoutReview };
  layout_execute: { args: { id: string; confirmed: boolean; allowLow: boolean }; reply: LayoutReport };
  layout_handoff: { args: { id: string }; reply: HandoffPlan };
  layout_cancel: { args: NoArgs; reply: void };

  // ---- updates, feedback, the program ----
  update_configured: { args: NoArgs; reply: boolean };
  update_check: { args: { channel: Channel }; reply: Offered | null };
  update_install: { args: { channel: Channel; version: string }; reply: void };
  // The reply is the file's name in the Downloads folder.
  export_diagnostic: { args: { channel: Channel }; reply: string };
  open_feedback: { args: { kind: "issue" | "feature" }; reply: void };
  // Never answers: the program starts anew.
  restart_app: { args: NoArgs; reply: void };
  quit_app: { args: NoArgs; reply: void };

  // ---- the window ----
  "plugin:app|version": { args: NoArgs; reply: string };
  "plugin:event|listen": { args: { event: string }; reply: number };
  "plugin:event|unlisten": { args: { event: string; eventId: number }; reply: void };
  // The reply is the chosen path, or null when the dialog was cancelled.
  "plugin:dialog|open": { args: { directory: boolean; multiple: false; title?: string }; reply: string | null };
  // The reply is the label of the button pressed.
  "plugin:dialog|message": {
    args: { message: string; title?: string; kind?: "warning" | "info" | "error"; okLabel?: string; cancelLabel?: string };
    reply: string;
  };
  "plugin:window|set_fullscreen": { args: { value: boolean }; reply: void };
  "plugin:window|close": { args: NoArgs; reply: void };
  "plugin:window|destroy": { args: NoArgs; reply: void };
  // The items are the menu description (describeMenu); the reply is its resource id.
  "plugin:menu|new": { args: { items: unknown[] }; reply: number };
  "plugin:menu|set_as_app_menu": { args: { rid: number }; reply: void };
  "plugin:resources|close": { args: { rid: number }; reply: void };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ReplyOf<K extends CommandName> = Commands[K]["reply"];

// A call of any command, as the bridge makes it.
export type Invoke = <K extends CommandName>(cmd: K, args: ArgsOf<K>) => Promise<ReplyOf<K>>;
