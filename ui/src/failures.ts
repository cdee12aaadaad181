// What a failed call means to the user, read from the core's text: the disk
// is full, the catalogue is read-only or damaged, or marks are not being
// saved in this session. Null when the text says nothing the user can act on.

import type { Messages } from "./messages";
import type { CatalogProblem } from "./wire";

export function failureReason(t: Messages, text: string): string | null {
  if (/disk is full|No space left on device|Disk quota exceeded/i.test(text)) return t.diskFull;
  if (/readonly database|Read-only file system/i.test(text)) return t.catalogReadOnly;
  if (/database disk image is malformed|file is not a database|CATALOG_EMPTY/.test(text)) return t.catalogDamaged;
  if (text === "CATALOG_UNSAVED") return `${t.unsaved}.`;
  return null;
}

// The banner's headline: a failed save of classifications says so first.
export function failureHeadline(t: Messages, text: string, save: boolean): string {
  const reason = failureReason(t, text);
  if (save) return reason ? `${t.markNotSaved} ${reason}` : `${t.markNotSaved} ${t.error}`;
  if (text === "SOURCE_DISCONNECTED") return t.removedDrive;
  if (text === "TRANSFER_BUSY") return t.busyError;
  return reason ?? t.error;
}

// Why this session saves nothing, as the banner says it.
export function unsavedText(t: Messages, problem: CatalogProblem): string {
  const why = {
    readOnly: t.unsavedReadOnly,
    catalogReadOnly: t.unsavedCatalogReadOnly,
    full: t.unsavedFull,
    damaged: t.unsavedDamaged,
    other: t.unsavedOther,
  }[problem];
  // Settings live in the data folder: only one that takes nothing loses them.
  const head = problem === "readOnly" || problem === "full" ? t.unsavedWithSettings : t.unsaved;
  return `${head}: ${why ?? t.unsavedOther}`;
}
