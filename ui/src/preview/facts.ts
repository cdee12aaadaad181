// Texts and small rules of the Preview: camera facts, the origin line,
// the tools panel width, compare and the neighbours loaded ahead.

import type { Messages } from "../messages";
import type { PhotoEntry, PhotoMetadata } from "../wire";
import { FIT_SIZE } from "./zoom";

export const TOOL_WIDTH_KEY = "previewToolWidth";
export const PREVIEW_SCROLL_KEY = "preview-scroll";
export const TOOL_WIDTH_DEFAULT = 280;
export const TOOL_WIDTH_MIN = 230;
export const TOOL_WIDTH_MAX = 440;

export function isoText(v: number | null | undefined): string {
  return typeof v === "number" && Number.isFinite(v) && v !== 0 ? String(v) : "";
}

export function apertureText(v: number | null | undefined): string {
  return typeof v === "number" && Number.isFinite(v) && v !== 0 ? `ƒ/${v.toFixed(1)}` : "";
}

export function exposureText(v: number | null | undefined): string {
  if (typeof v !== "number" || !Number.isFinite(v) || v <= 0) return "";
  return v < 1 ? `1/${Math.round(1 / v)} s` : `${v.toFixed(1)} s`;
}

export function dimensionsText(m: Pick<PhotoMetadata, "width" | "height"> | null): string {
  return m && m.width ? `${m.width} × ${m.height}` : "";
}

export interface PreviewInfo {
  method?: string;
  width?: number;
  height?: number;
  [key: string]: unknown;
}

export function methodLabel(t: Messages, method: unknown): string {
  if (method === "embedded") return t.embedded;
  if (method === "decoded-half") return t.decoded;
  if (method === "raster") return t.raster;
  return t.systemPreview;
}

// The origin line: the preview's size and source; the failure when the
// image could not be made, else loading until its info arrives.
export function originText(t: Messages, info: PreviewInfo | null, failed = false): string {
  if (failed) return t.unavailable;
  if (!info) return t.loading;
  return `${info.width ?? 0} × ${info.height ?? 0} · ${methodLabel(t, info.method)}`;
}

// The histogram's place while there is no analysis: unavailable when the
// request failed or the image itself could not be made (it is never
// analysed then), else loading.
export function histogramWait(t: Messages, requestFailed: boolean, imageFailed: boolean): string {
  return requestFailed || imageFailed ? t.analysisUnavailable : t.histogramWorking;
}

// The stored width, or 280 when missing, 0 or not a number; a stored value
// outside the panel's range is taken as it is (the style bounds what shows).
export function storedToolWidth(text: string | null): number {
  if (text === null || text.trim() === "") return TOOL_WIDTH_DEFAULT;
  const n = Number(text);
  return Number.isFinite(n) && n !== 0 ? n : TOOL_WIDTH_DEFAULT;
}

export function dragToolWidth(atPress: number, pressX: number, x: number): number {
  return Math.min(TOOL_WIDTH_MAX, Math.max(TOOL_WIDTH_MIN, atPress + pressX - x));
}

// The reference shown beside the focus in compare mode.
export function referencePhoto(photos: readonly PhotoEntry[], focus: string, reference: string): PhotoEntry | null {
  if (reference && reference !== focus) {
    const named = photos.find((p) => p.path === reference);
    if (named) return named;
  }
  return photos.find((p) => p.path !== focus) ?? null;
}

export interface CompareResult {
  compare: boolean;
  reference: string;
  focus: string | null; // a photo to select alone, or null to keep the focus
}

// The compare toggle: null when fewer than 2 photos are listed.
export function toggleCompare(
  walked: readonly string[],
  selected: readonly string[],
  focus: string,
  compare: boolean,
  reference: string,
): CompareResult | null {
  if (walked.length < 2) return null;
  if (compare) return { compare: false, reference, focus: null };
  const listed = new Set(walked);
  let ref = selected.find((p) => p !== focus && listed.has(p)) ?? walked.find((p) => p !== focus) ?? "";
  let newFocus: string | null = null;
  if (!focus) {
    newFocus = walked[1];
    if (ref === newFocus) ref = walked.find((p) => p !== newFocus) ?? "";
  }
  return { compare: true, reference: ref, focus: newFocus };
}

// The photos made ahead of the Preview's next step: the ones just before and
// after the focus, nearest first in the direction of travel, and on purpose
// one more in that direction, so that a quick run of steps finds its next
// photo already started (at the lowest priority, it never delays the two).
// They are made at the fit size whatever the zoom: a zoomed step shows that
// image until its full-size one is made, and three full-size decodes per
// step would hold up the one the user waits for.
export interface AheadPhoto {
  path: string;
  size: number;
  priority: number;
}

export function photosAhead(walked: readonly string[], index: number, forward: boolean, size = FIT_SIZE): AheadPhoto[] {
  if (index < 0) return [];
  const order = forward ? [index + 1, index - 1, index + 2] : [index - 1, index + 1, index - 2];
  const paths = order.map((i) => walked[i]).filter((p): p is string => p !== undefined);
  return paths.map((path, rank) => ({ path, size, priority: -10 - rank }));
}

export function noticeText(t: Messages, pageError: string, status: string): string {
  if (pageError) return pageError === "SOURCE_DISCONNECTED" ? t.removedDrive : t.error;
  return status;
}

export const FILM_EXTENT = 112;
export const FILM_OVERSCAN = 3;

// The strip's rendered items: those in view plus the overscan on each side.
export function filmWindow(scrollTop: number, viewHeight: number, count: number): [number, number] {
  if (count <= 0) return [0, 0];
  const first = Math.max(0, Math.floor(scrollTop / FILM_EXTENT) - FILM_OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / FILM_EXTENT) + FILM_OVERSCAN);
  return [first, Math.max(first, last)];
}

// The scroll position that brings an item into view with the least movement.
export function scrollToItem(scrollTop: number, viewHeight: number, index: number): number {
  const top = Math.max(0, index) * FILM_EXTENT;
  const bottom = top + FILM_EXTENT;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewHeight) return Math.max(0, bottom - viewHeight);
  return scrollTop;
}
