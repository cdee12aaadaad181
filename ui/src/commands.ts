// Every command the page can send, by name: what it takes and what it answers.
//
// The core's commands are the ones its dispatcher registers (src/commands/),
// the window's are its host operations (`plugin:...`). Argument keys are the
// ones the core reads; replies are the core's wire forms (wire.ts). A command without
// arguments takes `{}`; a command that answers null has the reply `void`.
// Rejections are not typed: every command rejects with a text, `thumbnail`
// with an object `{code, details}`.

import type {
  Analysis,
  BenchResult,
  CatalogStatus,
  Channel,
  ClipboardPaste,
  Crop,
  Direction,
  DropTarget,
  FolderAccess,
  FormatDetection,
  HandoffApplication,
  HandoffPlan,
  HandoffReceipt,
  HandoffScope,
  HandoffTarget,
  LayoutOptions,
  LayoutReport,
  LayoutReview,
  Mark,
  Offered,
  PhotoEntry,
  PhotoMetadata,
  PreviewOrigin,
  Report,
  UpdateStatus,
  XmpRow,
} from "./wire";

export type NoArgs = Record<string, never>;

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
  // Null while marks are saved.
  catalog_status: { args: NoArgs; reply: CatalogStatus };

  // ---- previews and what they show ----
  // The reply is the preview file's path (shown through the asset scheme).
  thumbnail: { args: { path: string; size: number }; reply: string };
  preview_info: { args: { path: string; size: number }; reply: PreviewOrigin };
  photo_metadata: { args: { path: string }; reply: PhotoMetadata };
  // Capture times in the order of `paths` ("" where none is known).
  capture_dates: { args: { paths: readonly string[] }; reply: string[] };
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
  // With a request id: that request only, begun or not. The reply tells
  // whether the cancel reached a transfer that can still stop.
  transfer_cancel: { args: { requestId?: string }; reply: boolean };
  // The reply is the number of files put on the clipboard.
  // With `pastedCut` and no paths: empties the clipboard only while it still
  // holds the cut the last paste read.
  clipboard_set: { args: { paths: readonly string[]; includeJpeg: boolean; pastedCut?: boolean }; reply: number };
  clipboard_get: { args: NoArgs; reply: ClipboardPaste };

  // ---- drags out of the window ----
  // The reply is the drag's token.
  drag_begin: { args: { paths: readonly string[]; includeJpeg: boolean; targets: DropTarget[] }; reply: string };
  drag_drop: { args: { token: string; destination: string; moving: boolean; confirmed: boolean }; reply: Report };
  drag_accept: { args: { token: string; accepted: boolean }; reply: void };
  drag_discard: { args: { token: string }; reply: void };

  // ---- editor hand-off ----
  workflow_apps: { args: NoArgs; reply: HandoffApplication[] };
  workflow_prepare: { args: { paths: readonly string[]; scope: HandoffScope; target: HandoffTarget; allowEmbedded: boolean }; reply: HandoffPlan };
  workflow_execute: { args: { id: string; writeXmp: boolean; confirmed: boolean; allowEmbedded: boolean }; reply: HandoffReceipt };

  // ---- album layout ----
  layout_review: { args: { id: string; options: LayoutOptions }; reply: LayoutReview };
  layout_execute: { args: { id: string; confirmed: boolean; allowLow: boolean }; reply: LayoutReport };
  layout_handoff: { args: { id: string }; reply: HandoffPlan };
  layout_cancel: { args: NoArgs; reply: void };

  // ---- updates, feedback, the program ----
  update_configured: { args: NoArgs; reply: boolean };
  update_status: { args: NoArgs; reply: UpdateStatus };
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
  "plugin:dialog|open": {
    args: { directory: boolean; multiple: false; title?: string; defaultPath?: string; acceptLabel?: string; cancelLabel?: string };
    reply: string | null;
  };
  // The reply is the label of the button pressed.
  "plugin:dialog|message": {
    args: { message: string; title?: string; kind?: "warning" | "info" | "error"; okLabel?: string; cancelLabel?: string };
    reply: string;
  };
  "plugin:window|set_fullscreen": { args: { value: boolean }; reply: void };
  "plugin:window|set_theme": { args: { theme: "light" | "dark" }; reply: void };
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
