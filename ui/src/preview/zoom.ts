// View state of the Preview's image surface: fit or a manual zoom, plus a
// pan offset in image widths and heights. Every operation is a pure function.

export type ZoomMode = "fit" | "manual";

export interface ZoomViewState {
  mode: ZoomMode;
  zoom: number;
  x: number;
  y: number;
}

export const ZOOM_MIN = 0.025;
export const ZOOM_MAX = 8;
export const FIT_STATE: ZoomViewState = { mode: "fit", zoom: 1, x: 0, y: 0 };
export const ACTUAL_STATE: ZoomViewState = { mode: "manual", zoom: 1, x: 0, y: 0 };
export const FIT_SIZE = 1800;
export const MANUAL_SIZE = 6000;

export function clampZoom(z: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
}

// Page pixels per image pixel. A zoom counts device pixels ("100%" draws
// one photo pixel on one pixel of the screen, also at a scale of 200 %,
// where a page pixel is `dpr` device pixels); fit keeps a 12 px margin and
// never enlarges past that.
export function effectiveScale(state: ZoomViewState, vw: number, vh: number, w: number, h: number, dpr = 1): number {
  if (state.mode === "manual") return state.zoom / dpr;
  return Math.min((vw - 24) / w, (vh - 24) / h, 1 / dpr);
}

// The size of image the view asks for. Fit asks for the fit size where it
// covers the device pixels of the view; on a scaled screen whose view is
// larger than that in device pixels it asks for the zoom size instead.
export function previewSize(state: ZoomViewState, viewEdge = 0, dpr = 1): number {
  if (state.mode === "manual") return MANUAL_SIZE;
  return dpr > 1 && viewEdge * dpr > FIT_SIZE ? MANUAL_SIZE : FIT_SIZE;
}

export function zoomBy(state: ZoomViewState, f: number): ZoomViewState {
  const base = state.mode === "manual" ? state.zoom : 1;
  return { mode: "manual", zoom: clampZoom(base * f), x: state.x, y: state.y };
}

// Zoom from scale u to c keeping the image point at (ox, oy) from the
// viewport's centre under the pointer.
export function zoomAround(state: ZoomViewState, u: number, c: number, ox: number, oy: number, w: number, h: number, dpr = 1): ZoomViewState {
  const g = clampZoom(c * dpr) / dpr;
  return {
    mode: "manual",
    zoom: g * dpr,
    // The same sum as ox/(w*g) - (ox/(w*u) - x), ordered so that an
    // unchanged scale leaves the pan exactly as it was.
    x: state.x + (ox / (w * g) - ox / (w * u)),
    y: state.y + (oy / (h * g) - oy / (h * u)),
  };
}

export function pinch(state: ZoomViewState, s0: number, s: number, dpr = 1): ZoomViewState {
  return { mode: "manual", zoom: clampZoom(s0 * s * dpr), x: state.x, y: state.y };
}

export function pan(start: ZoomViewState, k0: number, w: number, h: number, dx: number, dy: number): ZoomViewState {
  return { mode: start.mode, zoom: start.zoom, x: start.x + dx / (w * k0), y: start.y + dy / (h * k0) };
}

// Screen pixels per unit of pan of a view: its own picture's size on
// screen, or, where it follows the active view at fit (the reference photo
// in compare), the active picture's, so that a drag moves both photos by the
// same distance whatever their sizes.
export function panBasisFor(
  mode: ZoomMode,
  own: readonly [number, number],
  active: readonly [number, number] | null,
): readonly [number, number] {
  return mode === "fit" && active ? active : own;
}

export function wheelZoom(state: ZoomViewState, k: number, deltaY: number, ox: number, oy: number, w: number, h: number, dpr = 1): ZoomViewState {
  return zoomAround(state, k, k * Math.exp(-deltaY * 0.002), ox, oy, w, h, dpr);
}

// The preview size for a picture shown within a box whose long side is
// `edge` page pixels: the card size while it covers the box's device
// pixels (up to a tenth more, which no eye tells from sharp, and which keeps
// the default card at 200 % from asking for previews ten times larger),
// else the fit size (a scaled screen with a large card, or a panel).
export const CARD_SIZE = 400;
export function sharpSize(edge: number, dpr = 1): number {
  return edge * dpr > CARD_SIZE * 1.1 ? FIT_SIZE : CARD_SIZE;
}

// The long side of the largest photo of 3:2 or 2:3 a frame of w x h page
// pixels shows: a wide frame draws a landscape photo no wider than one and
// a half times its height, a tall one a portrait no taller than that of its
// width.
export function shownEdge(w: number, h: number): number {
  return Math.max(0, Math.min(w, h * 1.5), Math.min(h, w * 1.5));
}

// The sharper picture of a card or of the information panel comes after
// every picture the Preview waits for, its neighbours made ahead included.
export const SHARP_PRIORITY = -20;

// What a picture of `size` asks for: the card size first, and the larger
// size (at the low priority) once the card one is on screen, unless the
// larger one could not be made.
export function sharpStep(size: number, cardShown: boolean, sharpFailed: boolean): { size: number; priority?: number } {
  return size > CARD_SIZE && cardShown && !sharpFailed ? { size, priority: SHARP_PRIORITY } : { size: CARD_SIZE };
}

// Device pixels per page pixel (2 on a screen scaled to 200 %).
export function devicePixelRatio(): number {
  const r = typeof window === "undefined" ? 1 : window.devicePixelRatio;
  return Number.isFinite(r) && r > 0 ? r : 1;
}

export function zoomLabel(state: ZoomViewState, fitText: string): string {
  return state.mode === "fit" ? fitText : `${Math.round(state.zoom * 100)}%`;
}

export function isActual(state: ZoomViewState): boolean {
  return state.mode === "manual" && state.zoom === 1;
}

export type ViewCommand = "zoomIn" | "zoomOut" | "fit" | "actual";

export function applyCommand(state: ZoomViewState, action: ViewCommand | ""): ZoomViewState {
  switch (action) {
    case "zoomIn":
      return zoomBy(state, 1.15);
    case "zoomOut":
      return zoomBy(state, 1 / 1.15);
    case "fit":
      return FIT_STATE;
    case "actual":
      return ACTUAL_STATE;
    default:
      return state;
  }
}

// Turns wheel deltas into at most one photo step per 180 ms; a pause of
// more than 180 ms starts a fresh sum.
export class WheelNavigator {
  private lastStep = -Infinity;
  private sum = 0;
  private previous = 0;

  step(deltaY: number, now: number, deltaMode: number): number {
    if (!Number.isFinite(deltaY) || deltaY === 0) return 0;
    if (now - this.previous > 180) this.sum = 0;
    this.previous = now;
    this.sum += deltaY * (deltaMode === 1 ? 16 : deltaMode === 2 ? 800 : 1);
    if (now - this.lastStep < 180) return 0;
    if (Math.abs(this.sum) < 35) return 0;
    const result = Math.sign(this.sum);
    this.sum = 0;
    this.lastStep = now;
    return result;
  }
}
