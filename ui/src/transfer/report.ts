// The texts of the transfer panel: the phase while a transfer runs and the
// core's report turned into a short summary.

import { catalogues, type Messages } from "../messages";
import type { Report, TransferProgress } from "../wire";

const PHASE_KEYS: Record<string, keyof Messages> = {
  prepare: "transferPrepare",
  copy: "transferCopy",
  finalize: "transferFinalize",
  verified: "transferVerify",
  "resume-verified": "transferResume",
  "verify-move": "transferVerifyMove",
  move: "transferRemove",
  classifications: "transferClassifications",
  "check-present": "transferCheckPresent",
  complete: "transferComplete",
  partial: "transferPartial",
};

export function phaseLabel(t: Messages, phase: string | undefined): string | null {
  const key = PHASE_KEYS[phase ?? "prepare"];
  return key ? (t[key] as string) : null;
}

// The photo a source belongs to: a sidecar's ".xmp" and then the last
// extension dropped, so a raw file, its sidecar and its JPEG count once.
export function baseName(path: string): string {
  let p = path.replace(/\.xmp$/i, "");
  const dot = p.lastIndexOf(".");
  if (dot >= 0 && !p.slice(dot + 1).includes("/")) p = p.slice(0, dot);
  return p;
}

// "1 photo", "3 photos"; "1 file", "3 files" in the user's language.
export function countText(t: Messages, n: number, kind: "photo" | "file" | "folder"): string {
  const word =
    kind === "photo" ? (n === 1 ? t.onePhoto : t.photos) : kind === "file" ? (n === 1 ? t.oneFile : t.files) : n === 1 ? t.oneFolder : t.folders;
  return `${n} ${word}`;
}

export interface PhotoCounts {
  copied: number;
  moved: number;
  // Already at the destination byte for byte: nothing copied.
  present: number;
  // Named by a cancelled or failed run and not handled: still only at the source.
  left: number;
}

// `sent`: the paths the run was asked for, when known; a photo among them
// (or a folder) without any handled file counts as left.
export function photoCounts(report: Report, sent: readonly string[] = []): PhotoCounts {
  const reused = new Set(report.reusedSources ?? []);
  const copied = new Set<string>();
  const moved = new Set<string>();
  const present = new Set<string>();
  for (const item of report.items ?? []) {
    const key = baseName(item.source);
    if (item.moved) moved.add(key);
    else if (item.alreadyPresent) present.add(key);
    else if (!reused.has(item.source)) copied.add(key);
  }
  for (const k of moved) present.delete(k);
  const stopped = Boolean(report.cancelled || report.errors?.length);
  const sources = (report.items ?? []).map((i) => i.source);
  // A photo is handled when a file of it is; a folder when a file inside it is
  // (matched by its full name: "day.2" is no photo "day").
  const handled = (path: string) => {
    const folder = `${path.replace(/\/+$/, "")}/`;
    return sources.some((s) => baseName(s) === baseName(path) || s.startsWith(folder));
  };
  const left = stopped ? new Set(sent.filter((p) => !handled(p)).map(baseName)).size : 0;
  return { copied: copied.size, moved: moved.size, present: present.size, left };
}

// The locale of a catalogue (its numbers' decimal separator).
function localeOf(t: Messages): string {
  return Object.keys(catalogues).find((k) => catalogues[k] === t) ?? "en-US";
}

// A number with one decimal in the language's form (Română: a comma).
export function decimal(t: Messages, v: number): string {
  return new Intl.NumberFormat(localeOf(t), { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false }).format(v);
}

// A core error line ("File: x | Stage: y | Cause: CODE (detail)") or a bare
// code in the user's language: the file it names, then what went wrong.
export function errorLineText(t: Messages, line: string): string {
  const codes = t.transferCodes as Record<string, string>;
  const parts = line.split(" | ");
  const file = parts.find((p) => p.startsWith("File: "))?.slice(6);
  const cause = parts.find((p) => p.startsWith("Cause: "))?.slice(7) ?? (parts.length === 1 ? line : "");
  if (!cause) return line;
  const code = /^[A-Z][A-Z_]+/.exec(cause)?.[0];
  const known = code !== undefined ? codes[code] : undefined;
  const text = known ?? cause;
  return file ? `${file}: ${text}` : text;
}

export function warningText(t: Messages, code: string): string {
  if (code === "PORTABLE_FINALIZATION_USED") return t.portableFinalization;
  if (code.startsWith("DIRECTORY_SYNC_UNSUPPORTED")) return t.directorySyncUnsupported;
  if (code === "EXTENDED_ATTRIBUTES_UNSUPPORTED") return t.extendedAttributesUnsupported;
  return code;
}

// The folder shown under a report.
export function destinationLine(lastDestination: string, report: Report): string {
  if (lastDestination) return lastDestination;
  const first = report.items?.[0];
  if (!first) return "";
  const cut = first.destination.lastIndexOf("/");
  return cut >= 0 ? first.destination.slice(0, cut) : first.destination;
}

// A report of a transfer refused before anything was written: errors from
// the checks before copying only (no stage, or the "preflight" stage), no
// finished item and no cancel.
export function isRefusal(report: Report): boolean {
  const errors = report.errors ?? [];
  if (errors.length === 0 || report.cancelled || (report.items?.length ?? 0) > 0) return false;
  return errors.every((e) => !e.includes("Stage: ") || /(^|\| )Stage: preflight( \||$)/.test(e));
}

// Bytes in the largest fitting unit with one decimal, in the language's form.
export function sizeText(t: Messages, bytes: number): string {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return u === 0 ? `${v} ${units[0]}` : `${decimal(t, v)} ${units[u]}`;
}

// Why a refused transfer did not start: the disk-space amounts the report
// carries beside the code (and the rule behind the amount needed) when that
// was the reason, else the core's texts in the user's language.
export function refusalText(t: Messages, report: Report): string {
  const errors = report.errors ?? [];
  const space = report.diskSpace;
  if (space)
    return `${t.diskSpaceShort} · ${t.spaceNeeded}: ${sizeText(t, space.neededBytes)} (${t.diskSpaceRule}) · ${t.spaceFree}: ${sizeText(t, space.freeBytes)}`;
  return errors.map((e) => errorLineText(t, e)).join(" · ");
}

// The closing line of a report, following what happened.
export function verdictText(t: Messages, report: Report): string {
  if (report.errors?.length) return t.transferPartial;
  if (report.cancelled && report.items?.some((i) => i.moved)) return t.transferMoveCancelled;
  if (report.cancelled) return t.transferCancelledKept;
  return t.transferVerified;
}

// The panel's heading: the phase while running, the result of a finished
// run (or its refusal); none for a status message alone, such as a
// clipboard copy or a folder that could not be shown.
export function panelHeading(t: Messages, s: { running: boolean; progress: TransferProgress | null; report: Report | null }): string | null {
  if (s.running) return phaseLabel(t, s.progress?.phase) ?? t.transfer;
  if (!s.report) return null;
  return isRefusal(s.report) ? t.transferRefused : t.transferFinished;
}

// A copy stopped at files another program changed at the destination (never
// overwritten): resuming the same request stops there again.
export function changedAtDestination(report: Report): boolean {
  return (report.errors ?? []).some((e) => e.includes("RESUME_DESTINATION_MISMATCH_NO_OVERWRITE"));
}
