import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { assetUrl } from "../host-bridge";
import { imageKey } from "../images/loader";
import { type Patch, markOf } from "../marks/store";
import { AnalysisScheduler, type AnalysisView, HIGH_DEFAULT, LOW_DEFAULT } from "../preview/analysis";
import { CROP_INITIAL, CropController, type CropState } from "../preview/crop";
import { type PreviewInfo, noticeText, photosAhead, referencePhoto } from "../preview/facts";
import { FIT_STATE, type ViewCommand, type ZoomViewState, applyCommand, devicePixelRatio, previewSize } from "../preview/zoom";
import { usePage } from "../shell/context";
import type { StorageLike } from "../shell/storage";
import type { Mark, PhotoEntry } from "../wire";
import { Icon } from "./Icon";
import { Filmstrip } from "./preview/Filmstrip";
import { PreviewBar } from "./preview/PreviewBar";
import { type Clipping, PreviewTools } from "./preview/PreviewTools";
import { ClassificationControls } from "./Toolbar";
import { ZoomView } from "./ZoomView";

export interface PreviewCommand {
  action: ViewCommand | "";
  nonce: number;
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
  held = false,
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
  held?: boolean; // a navigation key is held
}) {
  const { invoke, t, loader } = usePage();
  const [filmShown, setFilmShown] = useState(true);
  const [toolsShown, setToolsShown] = useState(true);
  const [view, setView] = useState<ZoomViewState>(FIT_STATE);
  // The active photo's size on screen: in compare at fit, a pan moves the
  // reference photo by the same screen distance, whatever its own size.
  const [basis, setBasis] = useState<[number, number] | null>(null);
  const [info, setInfo] = useState<PreviewInfo | null>(null);
  const [loadedKey, setLoadedKey] = useState("");
  const [failedKey, setFailedKey] = useState("");
  const [cropState, setCropState] = useState<CropState>(CROP_INITIAL);
  const [clipping, setClipping] = useState<Clipping>({ high: HIGH_DEFAULT, low: LOW_DEFAULT, overlay: false });
  const [analysis, setAnalysis] = useState<AnalysisView>({ analysis: null, failed: false });
  const root = useRef<HTMLDivElement>(null);
  // A ticked check box hands the keys back to the Preview, so the culling
  // keys and Escape work again at once.
  const refocus = () => root.current?.focus({ preventScroll: true });

  const cropper = useMemo(() => new CropController((c, a) => invoke(c, a), setCropState), []);
  const scheduler = useMemo(() => new AnalysisScheduler((c, a) => invoke(c, a), setAnalysis), []);
  useEffect(() => () => scheduler.dispose(), []);

  const index = photos.findIndex((p) => p.path === focus.path);
  const count = photos.length;
  const size = previewSize(view, Math.max(window.innerWidth, window.innerHeight), devicePixelRatio());
  const fitSize = previewSize(FIT_STATE, Math.max(window.innerWidth, window.innerHeight), devicePixelRatio());
  const wanted = imageKey(focus.path, size, revision);
  const refPhoto = compare ? referencePhoto(photos, focus.path, reference) : null;
  const mark = markOf(marks, focus.path);
  const fetchInfo = (path: string, s: number) => invoke("preview_info", { path, size: s });
  const { high, low, overlay } = clipping;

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
    if (loadedKey && loadedKey === wanted) viewed(focus.path);
  }, [loadedKey, wanted]);

  useEffect(() => {
    scheduler.change({ path: focus.path, size, loadedKey, wantedKey: wanted, high, low, toolsShown, overlay });
  }, [focus.path, size, loadedKey, wanted, high, low, toolsShown, overlay]);

  // The Preview takes the keyboard when it opens, from a search field or
  // a menu of the page used last.
  useEffect(() => refocus(), []);

  // Neighbours made ahead (see photosAhead) and decoded by the page, so
  // that the next photo shows in the next frame; withdrawn when anything
  // moves on. Nothing is fetched while a key is held: those photos are only
  // passed.
  const lastIndex = useRef(index);
  const decoded = useRef(new Map<string, HTMLImageElement>());
  useEffect(() => {
    const forward = index >= lastIndex.current;
    lastIndex.current = index;
    if (held) return;
    const controller = new AbortController();
    const ahead = photosAhead(photos.map((p) => p.path), index, forward, fitSize);
    for (const { path, size: made, priority } of ahead) {
      loader.load(path, made, revision, { signal: controller.signal, priority }).then(
        (url) => {
          if (controller.signal.aborted || decoded.current.get(path)?.src === url) return;
          const img = new Image();
          img.src = url;
          img.decode?.().catch(() => {});
          decoded.current.set(path, img);
        },
        () => {},
      );
    }
    const keep = new Set(ahead.map((a) => a.path));
    for (const path of [...decoded.current.keys()]) if (!keep.has(path)) decoded.current.delete(path);
    return () => controller.abort();
  }, [focus.path, photos, revision, held, fitSize]);

  const a = analysis.analysis;
  const overlayUrl = overlay && a ? assetUrl(a.overlay) : undefined;
  const notice = noticeText(t, error, cropState.status ? t[cropState.status] : "");
  const cropMode = cropState.drawing && cropState.loaded;
  // The image at the wanted key could not be made: say so, never "loading".
  const imageFailed = failedKey === wanted && loadedKey !== wanted;

  return (
    <div class="preview preview-pro" role="dialog" aria-label={t.preview} tabIndex={-1} ref={root}>
      <PreviewBar
        name={focus.name}
        info={info}
        imageFailed={imageFailed}
        index={index}
        count={count}
        filmShown={filmShown}
        toggleFilm={() => setFilmShown((v) => !v)}
        compare={compare}
        toggleCompare={toggleCompare}
        view={view}
        setView={setView}
        toolsShown={toolsShown}
        toggleTools={() => setToolsShown((v) => !v)}
        close={close}
        toggleFullscreen={toggleFullscreen}
      />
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
                panBasis={basis}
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
              held={held}
              nameUnreadable={focus.unreadableName}
              onBasis={setBasis}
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
        <PreviewTools
          shown={toolsShown}
          storage={storage}
          path={focus.path}
          revision={revision}
          view={view}
          setView={setView}
          cropper={cropper}
          cropState={cropState}
          analysis={analysis}
          imageFailed={imageFailed}
          clipping={clipping}
          setClipping={setClipping}
          refocus={refocus}
        />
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
