import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { assetUrl } from "../host-bridge";
import { imageKey } from "../images/loader";
import { resolveLanguage } from "../messages";
import { type Patch, markOf } from "../marks/store";
import { captureDateText, watchMetadata } from "../metadata-loader";
import { AnalysisScheduler, HIGH_DEFAULT, LOW_DEFAULT, histogramPath, histogramScale, sampleLine, shareText } from "../preview/analysis";
import { CROP_INITIAL, CropController, type CropState, cropReadout } from "../preview/crop";
import {
  FILM_EXTENT,
  TOOL_WIDTH_KEY,
  type PreviewInfo,
  apertureText,
  dimensionsText,
  dragToolWidth,
  exposureText,
  filmWindow,
  isoText,
  noticeText,
  histogramWait,
  originText,
  referencePhoto,
  scrollToItem,
  storedToolWidth,
} from "../preview/facts";
import { ACTUAL_STATE, FIT_STATE, type ViewCommand, type ZoomViewState, applyCommand, isActual, previewSize, zoomBy, zoomLabel } from "../preview/zoom";
import { usePage } from "../shell/context";
import type { Analysis, Mark, PhotoEntry } from "../wire";
import { Icon, Stars } from "./Icon";
import { PhotoImage } from "./PhotoImage";
import { ClassificationControls } from "./Toolbar";
import { ZoomView } from "./ZoomView";

export interface PreviewCommand {
  action: ViewCommand | "";
  nonce: number;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function Filmstrip({
  photos,
  focus,
  marks,
  revision,
  select,
}: {
  photos: readonly PhotoEntry[];
  focus: string;
  marks: ReadonlyMap<string, Mark>;
  revision: number;
  select: (path: string) => void;
}) {
  const { t } = usePage();
  const scroller = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  const index = photos.findIndex((p) => p.path === focus);
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    const next = scrollToItem(el.scrollTop, el.clientHeight || 600, index);
    if (next !== el.scrollTop) el.scrollTop = next;
    setTop(el.scrollTop);
  }, [index]);
  const [first, last] = filmWindow(top, height, photos.length);
  return (
    <div class="filmstrip">
      <h4>{t.filmstrip}</h4>
      <div
        class="film-scroll"
        ref={scroller}
        onScroll={(e) => {
          const el = e.currentTarget as HTMLDivElement;
          setTop(el.scrollTop);
          setHeight(el.clientHeight || 600);
        }}
      >
        <div style={{ position: "relative", height: `${photos.length * FILM_EXTENT}px` }}>
          {photos.slice(first, last).map((p, i) => {
            const mark = markOf(marks, p.path);
            const active = p.path === focus;
            return (
              <div
                key={p.path}
                class={active ? "film-item active" : "film-item"}
                role="button"
                tabIndex={0}
                aria-label={p.name}
                aria-pressed={active}
                style={{ position: "absolute", top: `${(first + i) * FILM_EXTENT}px`, height: "108px", left: 0, right: 0 }}
                onClick={() => select(p.path)}
              >
                <div class="film-photo">
                  <PhotoImage path={p.path} size={400} revision={revision} unavailable="" />
                  {mark.pick !== 0 ? (
                    <span class={mark.pick > 0 ? "film-pick accepted" : "film-pick rejected"}>
                      <Icon name={mark.pick > 0 ? "check" : "cross"} size={10} />
                    </span>
                  ) : null}
                </div>
                <span class="film-name" title={p.name}>
                  {p.name}
                </span>
                <span class="film-rating">
                  <Stars rating={mark.rating} size={8} />
                  <span class="film-label" style={{ background: mark.label === "none" ? "transparent" : mark.label }} />
                </span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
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

export function PreviewView({
  storage,
  photos,
  focus,
  marks,
  revision,
  select,
  apply,
  navigate,
  viewed,
  close,
  toggleFullscreen,
  autoAdvance,
  setAutoAdvance,
  compare,
  reference,
  toggleCompare,
  command,
  error,
}: {
  storage: StorageLike;
  photos: readonly PhotoEntry[];
  focus: PhotoEntry;
  marks: ReadonlyMap<string, Mark>;
  revision: number;
  select: (path: string) => void;
  apply: (patch: Patch) => void;
  navigate: (step: number) => void;
  viewed: (path: string) => void;
  close: () => void;
  toggleFullscreen: () => void;
  autoAdvance: boolean;
  setAutoAdvance: (on: boolean) => void;
  compare: boolean;
  reference: string;
  toggleCompare: () => void;
  command: PreviewCommand;
  error: string;
}) {
  const { invoke, t, lang, loader, metadata } = usePage();
  const [filmShown, setFilmShown] = useState(true);
  const [toolsShown, setToolsShown] = useState(true);
  const [toolWidth, setToolWidth] = useState(() => {
    try {
      return storedToolWidth(storage.getItem(TOOL_WIDTH_KEY));
    } catch {
      return storedToolWidth(null);
    }
  });
  const [view, setView] = useState<ZoomViewState>(FIT_STATE);
  const [info, setInfo] = useState<PreviewInfo | null>(null);
  const [loadedKey, setLoadedKey] = useState("");
  const [cropState, setCropState] = useState<CropState>(CROP_INITIAL);
  const [high, setHigh] = useState(HIGH_DEFAULT);
  const [low, setLow] = useState(LOW_DEFAULT);
  const [overlay, setOverlay] = useState(false);
  const [analysis, setAnalysis] = useState<{ analysis: Analysis | null; failed: boolean }>({ analysis: null, failed: false });
  const [narrow, setNarrow] = useState(() => window.innerWidth <= 1100);
  const [failedKey, setFailedKey] = useState("");
  const root = useRef<HTMLDivElement>(null);
  // A ticked check box hands the keys back to the Preview, so the culling
  // keys and Escape work again at once.
  const refocus = () => root.current?.focus({ preventScroll: true });

  const cropper = useMemo(() => new CropController((c, a) => invoke(c, a), setCropState), []);
  const scheduler = useMemo(() => new AnalysisScheduler((c, a) => invoke(c, a), setAnalysis), []);
  useEffect(() => () => scheduler.dispose(), []);

  const index = photos.findIndex((p) => p.path === focus.path);
  const count = photos.length;
  const size = previewSize(view);
  const wanted = imageKey(focus.path, size, revision);
  const refPhoto = compare ? referencePhoto(photos, focus.path, reference) : null;
  const facts = watchMetadata(metadata, focus.path, revision, 10);
  const mark = markOf(marks, focus.path);
  const locale = resolveLanguage(lang);
  const fetchInfo = (path: string, s: number) => invoke("preview_info", { path, size: s });

  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth <= 1100);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  // A new focused photo: fresh info and crop guide; the view stays.
  useEffect(() => {
    setInfo(null);
    cropper.focusOn(focus.path);
  }, [focus.path]);

  // View commands issued after the Preview opened.
  const firstNonce = useRef(command.nonce);
  useEffect(() => {
    if (command.nonce === firstNonce.current) return;
    setView((v) => applyCommand(v, command.action));
  }, [command.nonce]);

  useEffect(() => {
    try {
      storage.setItem(TOOL_WIDTH_KEY, String(toolWidth));
    } catch {
      // the width lives for this run only
    }
  }, [toolWidth]);

  useEffect(() => {
    if (loadedKey && loadedKey === wanted) viewed(focus.path);
  }, [loadedKey, wanted]);

  useEffect(() => {
    scheduler.change({ path: focus.path, size, loadedKey, wantedKey: wanted, high, low, toolsShown, overlay });
  }, [focus.path, size, loadedKey, wanted, high, low, toolsShown, overlay]);

  // Neighbours loaded ahead at 1800, withdrawn when anything moves on.
  useEffect(() => {
    const controller = new AbortController();
    for (const p of [photos[index - 1], photos[index + 1]]) {
      if (p) loader.load(p.path, 1800, revision, { signal: controller.signal, priority: -10 }).catch(() => {});
    }
    return () => controller.abort();
  }, [focus.path, photos, revision]);

  const resizing = useRef<{ pointer: number; x: number; width: number } | null>(null);
  const toggleDrawing = () => {
    if (cropper.toggleDrawing()) setView(FIT_STATE);
  };
  const a = analysis.analysis;
  const overlayUrl = overlay && a ? assetUrl(a.overlay) : undefined;
  const notice = noticeText(t, error, cropState.status ? t[cropState.status] : "");
  const cropMode = cropState.drawing && cropState.loaded;
  const fact = (text: string) => text || "—";
  // The image at the wanted key could not be made: say so, never "loading".
  const imageFailed = failedKey === wanted && loadedKey !== wanted;

  return (
    <div class="preview preview-pro" role="dialog" aria-label={t.preview} tabIndex={-1} ref={root}>
      <div class="preview-bar">
        <button type="button" title={t.closePreview} onClick={close}>
          <Icon name="cross" /> {t.close}
        </button>
        <strong class="preview-name" title={focus.name}>
          {focus.name}
        </strong>
        {narrow ? null : <span class="preview-origin">{originText(t, info, imageFailed)}</span>}
        <span class="preview-counter">
          {index + 1} / {count}
        </span>
        <span class="spacer" />
        <button type="button" title={t.hideFilmstrip} class={filmShown ? "chosen" : ""} onClick={() => setFilmShown((v) => !v)}>
          <Icon name="panelLeft" />
        </button>
        <button
          type="button"
          title={count < 2 ? t.compareNeedTwo : t.compare}
          disabled={count < 2}
          class={compare ? "chosen" : ""}
          onClick={toggleCompare}
        >
          <Icon name="compare" />
        </button>
        <button type="button" class={view.mode === "fit" ? "chosen" : ""} onClick={() => setView(FIT_STATE)}>
          {t.fit}
        </button>
        <button type="button" title={t.previewLimit} class={isActual(view) ? "chosen" : ""} onClick={() => setView(ACTUAL_STATE)}>
          {t.actual}
        </button>
        <button type="button" title={t.hideTools} class={toolsShown ? "chosen" : ""} onClick={() => setToolsShown((v) => !v)}>
          <Icon name="panelRight" />
        </button>
        <button type="button" title={t.full} aria-label={t.full} onClick={toggleFullscreen}>
          <Icon name="fullscreen" />
        </button>
      </div>
      {notice ? (
        <div class="preview-notice">
          <span>{notice}</span>
          <button type="button" title={t.close} aria-label={t.close} onClick={() => cropper.clearStatus()}>
            <Icon name="cross" />
          </button>
        </div>
      ) : null}
      <div class="preview-layout">
        {filmShown ? <Filmstrip photos={photos} focus={focus.path} marks={marks} revision={revision} select={select} /> : null}
        <div class="preview-images">
          {refPhoto ? (
            <div class="compare-frame">
              <div class="image-label">
                {t.reference} · {refPhoto.name}
              </div>
              <ZoomView
                path={refPhoto.path}
                size={size}
                revision={revision}
                view={view}
                setView={setView}
                onNavigate={navigate}
                onLoaded={() => viewed(refPhoto.path)}
              />
            </div>
          ) : null}
          <div class="compare-frame active-frame">
            {compare ? (
              <div class="image-label">
                {t.candidate} · {focus.name}
              </div>
            ) : null}
            <ZoomView
              path={focus.path}
              size={size}
              revision={revision}
              view={view}
              setView={setView}
              crop={cropState.crop}
              cropMode={cropMode}
              setCrop={(c) => cropper.edit(c)}
              overlayUrl={overlayUrl}
              fetchInfo={fetchInfo}
              onInfo={(v) => setInfo(v as PreviewInfo)}
              onLoaded={setLoadedKey}
              onFailed={setFailedKey}
              onNavigate={navigate}
            />
          </div>
          <button type="button" class="preview-arrow left" title="←" disabled={index <= 0} onClick={() => navigate(-1)}>
            <Icon name="chevronLeft" size={22} />
          </button>
          <button type="button" class="preview-arrow right" title="→" disabled={index >= count - 1} onClick={() => navigate(1)}>
            <Icon name="chevronRight" size={22} />
          </button>
          {compare ? <span class="sync-note">{t.syncZoom}</span> : null}
        </div>
        {toolsShown ? (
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
                      setOverlay((e.currentTarget as HTMLInputElement).checked);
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
                    onInput={(e) => setHigh(Number((e.currentTarget as HTMLInputElement).value))}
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
                    onInput={(e) => setLow(Number((e.currentTarget as HTMLInputElement).value))}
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
        ) : null}
      </div>
      <div class="preview-bottom">
        <ClassificationControls mark={mark} apply={apply} />
        <div class="preview-workflow">
          <label>
            <input
              type="checkbox"
              checked={autoAdvance}
              onChange={(e) => {
                setAutoAdvance((e.currentTarget as HTMLInputElement).checked);
                refocus();
              }}
            />
            {t.autoAdvance}
          </label>
          <small>{t.focusedOnly}</small>
        </div>
      </div>
    </div>
  );
}
