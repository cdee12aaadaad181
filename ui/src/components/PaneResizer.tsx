import { useState } from "preact/hooks";

// Widths (and the favourites block's height) that the user sets by dragging
// a region's edge. The state lives with the caller, so a region that is
// hidden and shown again keeps its size.

export interface PaneBounds {
  initial: number;
  min: number;
  max: number;
}

export const SIDEBAR: PaneBounds = { initial: 242, min: 170, max: 440 };
export const INSPECTOR: PaneBounds = { initial: 243, min: 210, max: 380 };
export const FAVORITES_MIN = 110;
export const FAVORITES_SHARE = 0.45; // at most this part of the sidebar's height

export function clampSize(size: number, min: number, max: number): number {
  return Math.round(Math.min(Math.max(size, min), Math.max(min, max)));
}

// The size after moving the pointer from `pressAt` to `at`. `grows` is +1
// when the dragged edge is the region's right (or bottom) edge, -1 when it
// is its left edge (a panel at the window's right side).
export function dragSize(atPress: number, pressAt: number, at: number, grows: 1 | -1, min: number, max: number): number {
  return clampSize(atPress + grows * (at - pressAt), min, max);
}

export function usePaneWidth(bounds: PaneBounds): [number, (n: number) => void] {
  return useState(bounds.initial);
}

export function PaneResizer({
  size,
  setSize,
  min,
  max,
  axis = "x",
  grows = 1,
  label,
  class: extra,
  measure,
}: {
  size: number | null;
  setSize: (n: number) => void;
  min: number;
  max: number | (() => number);
  axis?: "x" | "y";
  grows?: 1 | -1;
  label: string;
  class?: string;
  measure?: (handle: HTMLElement) => number; // the size when `size` is not set yet
}) {
  const [press, setPress] = useState<{ pointer: number; at: number; size: number; max: number } | null>(null);
  const limit = () => (typeof max === "function" ? max() : max);
  const current = (handle: HTMLElement) => size ?? measure?.(handle) ?? min;
  const position = (e: PointerEvent) => (axis === "x" ? e.clientX : e.clientY);
  return (
    <div
      class={`pane-resizer ${axis === "x" ? "columns" : "rows"}${press ? " dragging" : ""}${extra ? ` ${extra}` : ""}`}
      role="separator"
      aria-orientation={axis === "x" ? "vertical" : "horizontal"}
      aria-label={label}
      aria-valuenow={size ?? undefined}
      aria-valuemin={min}
      title={label}
      tabIndex={0}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        const handle = e.currentTarget as HTMLElement;
        handle.setPointerCapture?.(e.pointerId);
        setPress({ pointer: e.pointerId, at: position(e), size: current(handle), max: limit() });
      }}
      onPointerMove={(e) => {
        if (press && press.pointer === e.pointerId) setSize(dragSize(press.size, press.at, position(e), grows, min, press.max));
      }}
      onPointerUp={() => setPress(null)}
      onPointerCancel={() => setPress(null)}
      onKeyDown={(e) => {
        const step = { ArrowLeft: -10, ArrowUp: -10, ArrowRight: 10, ArrowDown: 10 }[e.key];
        if (step === undefined) return;
        e.preventDefault();
        e.stopPropagation();
        setSize(clampSize(current(e.currentTarget as HTMLElement) + grows * step, min, limit()));
      }}
    />
  );
}
