import { useEffect, useRef, useState, type Dispatch, type StateUpdater } from "preact/hooks";

import { captureDateText, watchMetadata } from "../../metadata-loader";
import { resolveLanguage } from "../../messages";
import { type AnalysisView, histogramPath, histogramScale, sampleLine, shareText } from "../../preview/analysis";
import { type CropController, type CropState, cropReadout } from "../../preview/crop";
import {
  TOOL_WIDTH_KEY,
  apertureText,
  dimensionsText,
  dragToolWidth,
  exposureText,
  histogramWait,
  isoText,
  storedToolWidth,
} from "../../preview/facts";
import { ACTUAL_STATE, FIT_STATE, type ZoomViewState, zoomBy, zoomLabel } from "../../preview/zoom";
import { usePage } from "../../shell/context";
import { type StorageLike, readItem, writeItem } from "../../shell/storage";
import type { Analysis } from "../../wire";
import { Icon } from "../Icon";

// The clipping controls: the thresholds the analysis counts against and
// whether the clipped pixels are drawn over the image.
export interface Clipping {
  high: number;
  low: number;
  overlay: boolean;
}

function Histogram({ a, label }: { a: Analysis; label: string }) {
  const m = histogramScale(a);
  return (
    <svg class="rgb-histogram" viewBox="0 0 255 92" role="img" aria-label={label} preserveAspectRatio="none">
      <path d={histogramPath(a.red, m)} fill="#ff5a5a" fill-opacity=".25" stroke="#ff6c6c" stroke-width=".8" />
      <path d={histogramPath(a.green, m)} fill="#72e68a" fill-opacity=".2" stroke="#72e68a" stroke-width=".8" />
      <path d={histogramPath(a.blue, m)} fill="#6399ff" fill-opacity=".2" stroke="#6399ff" stroke-width=".8" />
    </svg>
  );
}

// The Preview's tools panel and the separator that resizes it: camera facts,
// the crop guide, zoom, the histogram and clipping. It stays mounted while
// hidden, so its width and the focused photo's facts outlive a hide.
export function PreviewTools({
  shown,
  storage,
  path,
  revision,
  view,
  setView,
  cropper,
  cropState,
  analysis,
  imageFailed,
  clipping,
  setClipping,
  refocus,
}: {
  shown: boolean;
  storage: StorageLike;
  path: string;
  revision: number;
  view: ZoomViewState;
  setView: Dispatch<StateUpdater<ZoomViewState>>;
  cropper: CropController;
  cropState: CropState;
  analysis: AnalysisView;
  imageFailed: boolean;
  clipping: Clipping;
  setClipping: Dispatch<StateUpdater<Clipping>>;
  // Hands the keys back to the Preview.
  refocus: () => void;
}) {
  const { t, lang, metadata } = usePage();
  const [toolWidth, setToolWidth] = useState(() => storedToolWidth(readItem(storage, TOOL_WIDTH_KEY)));
  const resizing = useRef<{ pointer: number; x: number; width: number } | null>(null);
  const facts = watchMetadata(metadata, path, revision, 10);
  const locale = resolveLanguage(lang);

  useEffect(() => {
    writeItem(storage, TOOL_WIDTH_KEY, String(toolWidth));
  }, [toolWidth]);

  if (!shown) return null;
  const toggleDrawing = () => {
    if (cropper.toggleDrawing()) setView(FIT_STATE);
  };
  const a = analysis.analysis;
  const { high, low, overlay } = clipping;
  const fact = (text: string) => text || "—";
  return (
    <>
      <div
        class="preview-resizer"
        role="separator"
        aria-label={t.previewTools}
        onPointerDown={(e) => {
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
          resizing.current = { pointer: e.pointerId, x: e.clientX, width: toolWidth };
        }}
        onPointerMove={(e) => {
          const r = resizing.current;
          if (r && r.pointer === e.pointerId) setToolWidth(dragToolWidth(r.width, r.x, e.clientX));
        }}
        onPointerUp={() => (resizing.current = null)}
        onPointerCancel={() => (resizing.current = null)}
      />
      <aside class="preview-inspector" style={{ width: `${toolWidth}px` }}>
        <h3>{t.previewTools}</h3>
        <details open>
          <summary>EXIF</summary>
          <dl>
            <dt>{t.camera}</dt>
            <dd>{fact(facts?.camera ?? "")}</dd>
            <dt>{t.lens}</dt>
            <dd>{fact(facts?.lens ?? "")}</dd>
            <dt>{t.iso}</dt>
            <dd>{fact(isoText(facts?.iso))}</dd>
            <dt>{t.aperture}</dt>
            <dd>{fact(apertureText(facts?.aperture))}</dd>
            <dt>{t.exposure}</dt>
            <dd>{fact(exposureText(facts?.exposure))}</dd>
            <dt>{t.capturedAt}</dt>
            <dd>{fact(captureDateText(facts?.capturedAt ?? "", locale))}</dd>
            <dt>{t.dimensions}</dt>
            <dd>{fact(dimensionsText(facts))}</dd>
          </dl>
        </details>
        <details open>
          <summary>{t.crop}</summary>
          <p class="note">{t.cropNote}</p>
          <div class="tool-buttons">
            <button type="button" disabled={!cropState.loaded} class={cropState.drawing ? "chosen" : ""} onClick={toggleDrawing}>
              {t.cropDraw}
            </button>
            <button type="button" disabled={!cropper.canSave()} onClick={() => void cropper.save()}>
              {cropState.saving ? t.saving : t.cropSave}
            </button>
            <button type="button" disabled={!cropper.canRemove()} onClick={() => void cropper.remove()}>
              {t.cropReset}
            </button>
          </div>
          {cropState.crop ? <small>{cropReadout(cropState.crop)}</small> : null}
        </details>
        <details open>
          <summary>{t.zoom}</summary>
          <div class="zoom-controls">
            <button type="button" title={t.zoomOut} onClick={() => setView((v) => zoomBy(v, 0.8))}>
              <Icon name="minus" size={12} />
            </button>
            <span>{zoomLabel(view, t.fit)}</span>
            <button type="button" title={t.zoomIn} onClick={() => setView((v) => zoomBy(v, 1.25))}>
              <Icon name="plus" size={12} />
            </button>
            <button type="button" onClick={() => setView(FIT_STATE)}>
              {t.fit}
            </button>
            <button type="button" onClick={() => setView(ACTUAL_STATE)}>
              100%
            </button>
          </div>
          <p class="note">{t.previewLimit}</p>
        </details>
        <details open>
          <summary>{t.histogram}</summary>
          {a ? (
            <>
              <Histogram a={a} label={t.histogram} />
              <small>{sampleLine(a, locale, t.analysisSample)}</small>
            </>
          ) : (
            <p>{histogramWait(t, analysis.failed, imageFailed)}</p>
          )}
          <p class="note">{t.histogramNote}</p>
        </details>
        <details open>
          <summary>{t.clipping}</summary>
          <label class="tool-check">
            <input
              type="checkbox"
              checked={overlay}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setClipping((c) => ({ ...c, overlay: on }));
                refocus();
              }}
            />
            {t.showClipping}
          </label>
          <label class="threshold">
            {t.highThreshold}
            <input
              type="range"
              min={128}
              max={255}
              step={1}
              value={high}
              aria-label={t.highThreshold}
              onInput={(e) => {
                const value = Number((e.currentTarget as HTMLInputElement).value);
                setClipping((c) => ({ ...c, high: value }));
              }}
            />
            <span>{high}</span>
          </label>
          <label class="threshold">
            {t.lowThreshold}
            <input
              type="range"
              min={0}
              max={127}
              step={1}
              value={low}
              aria-label={t.lowThreshold}
              onInput={(e) => {
                const value = Number((e.currentTarget as HTMLInputElement).value);
                setClipping((c) => ({ ...c, low: value }));
              }}
            />
            <span>{low}</span>
          </label>
          <div class="clipping-counts">
            <span>
              {t.highlights}: {shareText(a?.highlights, a?.pixels)}
            </span>
            <span>
              {t.shadows}: {shareText(a?.shadows, a?.pixels)}
            </span>
          </div>
        </details>
      </aside>
    </>
  );
}
