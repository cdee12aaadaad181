// The crop guide: a rectangle in fractions of the displayed image, its
// validity test (the core applies the same one) and the editing gestures.

import type { Invoke } from "../host-bridge";
import type { Crop } from "../wire";

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function isValidCrop(c: Crop | null | undefined): c is Crop {
  if (!c) return false;
  const { x, y, width, height } = c;
  if (![x, y, width, height].every(Number.isFinite)) return false;
  return x >= 0 && y >= 0 && width >= 0.01 && height >= 0.01 && x + width <= 1.000001 && y + height <= 1.000001;
}

export function cropFromPoints(a: Point, b: Point): Crop {
  return {
    x: clamp01(Math.min(a.x, b.x)),
    y: clamp01(Math.min(a.y, b.y)),
    width: Math.abs(clamp01(a.x) - clamp01(b.x)),
    height: Math.abs(clamp01(a.y) - clamp01(b.y)),
  };
}

// A screen point mapped onto the image through the plane's box.
export function mapPoint(box: Box, clientX: number, clientY: number): Point {
  const px = box.width > 0 ? (clientX - box.left) / box.width : 0;
  const py = box.height > 0 ? (clientY - box.top) / box.height : 0;
  return { x: clamp01(px), y: clamp01(py) };
}

export type Gesture = "move" | "resize" | "draw";

export function gestureFor(target: "region" | "handle" | "other", crop: Crop | null): Gesture {
  if (!crop) return "draw";
  if (target === "handle") return "resize";
  if (target === "region") return "move";
  return "draw";
}

export function editCrop(gesture: Gesture, c0: Crop | null, s: Point, p: Point): Crop {
  if (gesture === "move" && c0) {
    return {
      ...c0,
      x: Math.min(Math.max(c0.x + p.x - s.x, 0), 1 - c0.width),
      y: Math.min(Math.max(c0.y + p.y - s.y, 0), 1 - c0.height),
    };
  }
  if (gesture === "resize" && c0) return cropFromPoints({ x: c0.x, y: c0.y }, p);
  return cropFromPoints(s, p);
}

export function cropReadout(c: Crop): string {
  return `${Math.round(c.width * 100)}% × ${Math.round(c.height * 100)}%`;
}

// Crop guide state of the Preview: loading per focused photo, one save at a
// time for the whole Preview, answers for another photo dropped.
export interface CropState {
  crop: Crop | null;
  loaded: boolean;
  drawing: boolean;
  saving: boolean;
  status: "" | "cropSaved" | "error";
}

export const CROP_INITIAL: CropState = { crop: null, loaded: false, drawing: false, saving: false, status: "" };


function asCrop(v: unknown): Crop | null {
  if (!v || typeof v !== "object") return null;
  const c = v as Record<string, unknown>;
  if ([c.x, c.y, c.width, c.height].every((n) => typeof n === "number")) return v as Crop;
  return null;
}

export class CropController {
  state: CropState = CROP_INITIAL;
  private focus = "";

  constructor(
    private readonly invoke: Invoke,
    private readonly onChange: (s: CropState) => void,
  ) {}

  private set(patch: Partial<CropState>): void {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  // A new focused photo: reset everything but the saving flag and load.
  focusOn(path: string): void {
    this.focus = path;
    this.set({ crop: null, loaded: false, drawing: false, status: "" });
    if (!path) return;
    this.invoke("load_crop", { path }).then(
      (value) => {
        if (this.focus === path) this.set({ crop: asCrop(value), loaded: true });
      },
      () => {
        if (this.focus === path) this.set({ status: "error" });
      },
    );
  }

  edit(crop: Crop): void {
    this.set({ crop });
  }

  // Returns true when drawing was switched on (the view then goes to fit).
  toggleDrawing(): boolean {
    if (!this.state.loaded) return false;
    this.set({ drawing: !this.state.drawing });
    return this.state.drawing;
  }

  clearStatus(): void {
    this.set({ status: "" });
  }

  canSave(): boolean {
    return this.state.loaded && !this.state.saving && isValidCrop(this.state.crop);
  }

  canRemove(): boolean {
    return this.state.crop !== null && !this.state.saving;
  }

  async save(): Promise<void> {
    if (!this.canSave()) return;
    await this.write(this.state.crop, false);
  }

  async remove(): Promise<void> {
    if (!this.canRemove()) return;
    await this.write(null, true);
  }

  private async write(crop: Crop | null, removing: boolean): Promise<void> {
    const path = this.focus;
    this.set({ saving: true });
    try {
      await this.invoke("save_crop", { path, crop });
      if (this.focus === path) this.set(removing ? { crop: null, drawing: false, status: "cropSaved" } : { drawing: false, status: "cropSaved" });
    } catch {
      this.set({ status: "error" });
    } finally {
      this.set({ saving: false });
    }
  }
}
