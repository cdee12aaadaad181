import { useEffect, useRef, useState } from "preact/hooks";

import { imageKey } from "../images/loader";
import { type Gesture, editCrop, gestureFor, mapPoint } from "../preview/crop";
import { PREVIEW_SCROLL_KEY } from "../preview/facts";
import {
  FIT_SIZE,
  type ZoomViewState,
  WheelNavigator,
  devicePixelRatio,
  effectiveScale,
  pan,
  panBasisFor,
  pinch,
  wheelZoom,
} from "../preview/zoom";
import { usePage } from "../shell/context";
import type { Crop } from "../wire";
import { PhotoImage } from "./PhotoImage";

function wheelZooms(): boolean {
  try {
    return window.localStorage.getItem(PREVIEW_SCROLL_KEY) === "zoom";
  } catch {
    return false;
  }
}

// Images shown until the wanted one is made: the card size, and while
// zoomed the fit size first (the Preview makes its neighbours at that size).
const FIT_STAND = [400];
const ZOOMED_STAND = [FIT_SIZE, 400];

interface Drag {
  pointer: number;
  pressX: number;
  pressY: number;
  state: ZoomViewState;
  bw: number; // screen pixels per unit of pan
  bh: number;
  gesture: Gesture | null;
  crop0: Crop | null;
  box: DOMRect;
}

export function ZoomView({
  path,
  size,
  revision,
  view,
  setView,
  crop,
  cropMode = false,
  setCrop,
  overlayUrl,
  fetchInfo,
  onInfo,
  onLoaded,
  onFailed,
  onNavigate,
  held = false,
  nameUnreadable = false,
  panBasis = null,
  onBasis,
}: {
  path: string;
  size: number;
  revision: number;
  view: ZoomViewState;
  setView: (v: ZoomViewState) => void;
  crop?: Crop | null;
  cropMode?: boolean;
  setCrop?: (c: Crop) => void;
  overlayUrl?: string;
  fetchInfo?: (path: string, size: number) => Promise<unknown>;
  onInfo?: (info: unknown) => void;
  onLoaded?: (key: string) => void;
  onFailed?: (key: string) => void;
  onNavigate?: (step: number) => void;
  held?: boolean; // a navigation key is held: wait with the sharp image
  nameUnreadable?: boolean;
  // The active view's screen pixels per unit of pan, for a view that
  // follows it (the reference photo in compare), and reported by it.
  panBasis?: readonly [number, number] | null;
  onBasis?: (basis: [number, number]) => void;
}) {
  const { t } = usePage();
  const viewport = useRef<HTMLDivElement>(null);
  const plane = useRef<HTMLDivElement>(null);
  const [[w, h], setImage] = useState<[number, number]>([1, 1]);
  const [[vw, vh], setViewport] = useState<[number, number]>([600, 600]);
  const [pressed, setPressed] = useState(false);
  const navigator = useRef(new WheelNavigator());
  const pinching = useRef<{ on: boolean; s0: number }>({ on: false, s0: 1 });
  const drag = useRef<Drag | null>(null);
  const dpr = devicePixelRatio();
  const k = effectiveScale(view, vw, vh, w, h, dpr);
  const key = imageKey(path, size, revision);
  const [bw, bh] = panBasisFor(view.mode, [w * k, h * k], panBasis);
  useEffect(() => onBasis?.([w * k, h * k]), [w * k, h * k, onBasis]);

  // The latest values for the listeners attached once.
  const live = useRef({ view, setView, k, w, h, dpr, onNavigate });
  live.current = { view, setView, k, w, h, dpr, onNavigate };

  useEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const padX = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) || 0;
      const padY = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) || 0;
      if (r.width > 0 && r.height > 0) setViewport([r.width - padX, r.height - padY]);
    };
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    measure();
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (pinching.current.on) return;
      const l = live.current;
      if (!e.metaKey && !e.ctrlKey && !wheelZooms()) {
        const step = navigator.current.step(e.deltaY, performance.now(), e.deltaMode);
        if (step !== 0) l.onNavigate?.(step);
        return;
      }
      const r = el.getBoundingClientRect();
      const ox = e.clientX - (r.left + r.width / 2);
      const oy = e.clientY - (r.top + r.height / 2);
      l.setView(wheelZoom(l.view, l.k, e.deltaY, ox, oy, l.w, l.h, l.dpr));
    };
    const onGestureStart = (e: Event) => {
      e.preventDefault();
      pinching.current = { on: true, s0: live.current.k };
    };
    const onGestureChange = (e: Event) => {
      e.preventDefault();
      const s = (e as Event & { scale?: number }).scale;
      if (typeof s === "number" && Number.isFinite(s)) live.current.setView(pinch(live.current.view, pinching.current.s0, s, live.current.dpr));
    };
    const onGestureEnd = () => {
      pinching.current = { ...pinching.current, on: false };
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    el.addEventListener("gesturestart", onGestureStart, { passive: false });
    el.addEventListener("gesturechange", onGestureChange, { passive: false });
    el.addEventListener("gestureend", onGestureEnd);
    return () => {
      observer?.disconnect();
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("gesturestart", onGestureStart);
      el.removeEventListener("gesturechange", onGestureChange);
      el.removeEventListener("gestureend", onGestureEnd);
    };
  }, []);

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || !viewport.current || !plane.current) return;
    viewport.current.setPointerCapture?.(e.pointerId);
    const target = e.target as HTMLElement;
    const editing = cropMode && setCrop;
    const where = target.closest(".crop-handle") ? "handle" : target.closest(".crop-region") ? "region" : "other";
    drag.current = {
      pointer: e.pointerId,
      pressX: e.clientX,
      pressY: e.clientY,
      state: view,
      bw,
      bh,
      gesture: editing ? gestureFor(where, crop ?? null) : null,
      crop0: crop ?? null,
      box: plane.current.getBoundingClientRect(),
    };
    setPressed(true);
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    if (d.gesture && setCrop) {
      const s = mapPoint(d.box, d.pressX, d.pressY);
      const p = mapPoint(d.box, e.clientX, e.clientY);
      setCrop(editCrop(d.gesture, d.crop0, s, p));
      return;
    }
    setView(pan(d.state, 1, d.bw, d.bh, e.clientX - d.pressX, e.clientY - d.pressY));
  };
  const onPointerEnd = (e: PointerEvent) => {
    if (drag.current?.pointer !== e.pointerId) return;
    drag.current = null;
    setPressed(false);
  };

  const classes = ["zoom-viewport", cropMode ? "crop-mode" : "", pressed ? "pressed" : ""].filter(Boolean).join(" ");
  return (
    <div
      ref={viewport}
      class={classes}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
    >
      <div
        ref={plane}
        class="photo-plane"
        style={{
          width: `${w}px`,
          height: `${h}px`,
          transform: `translate(-50%, -50%) translate(${view.x * bw}px, ${view.y * bh}px) scale(${k})`,
        }}
      >
        <PhotoImage
          holdPrevious
          path={path}
          size={size}
          revision={revision}
          unavailable={t.unavailable}
          fetchInfo={fetchInfo}
          onInfo={onInfo}
          stand={size > FIT_SIZE ? ZOOMED_STAND : FIT_STAND}
          defer={held}
          nameUnreadable={nameUnreadable}
          onLoad={(img, standIn) => {
            // The stand-in's size is given in the sharp image's pixels, so
            // zoom and pan keep their place when the sharp one replaces it.
            const scale = standIn ? size / Math.max(img.naturalWidth, img.naturalHeight, 1) : 1;
            setImage([Math.round((img.naturalWidth || 1) * scale), Math.round((img.naturalHeight || 1) * scale)]);
            if (!standIn) onLoaded?.(key);
          }}
          onFailure={() => onFailed?.(key)}
        />
        {overlayUrl ? <img class="clipping-overlay" src={overlayUrl} alt={t.clipping} draggable={false} /> : null}
        {crop ? (
          <div
            class="crop-region"
            style={{
              left: `${crop.x * 100}%`,
              top: `${crop.y * 100}%`,
              width: `${crop.width * 100}%`,
              height: `${crop.height * 100}%`,
              borderWidth: `${1 / k}px`,
            }}
          >
            <div class="crop-handle" style={{ width: `${10 / k}px`, height: `${10 / k}px` }} />
          </div>
        ) : null}
      </div>
    </div>
  );
}
