import { useEffect, useState } from "preact/hooks";

import { type PreviewInfo, originText } from "../../preview/facts";
import { ACTUAL_STATE, FIT_STATE, type ZoomViewState, isActual } from "../../preview/zoom";
import { usePage } from "../../shell/context";
import { Icon } from "../Icon";

// The Preview's top bar: the photo's name, where its preview came from (left
// out in a narrow window), its place in the list and the view's switches.
export function PreviewBar({
  name,
  info,
  imageFailed,
  index,
  count,
  filmShown,
  toggleFilm,
  compare,
  toggleCompare,
  view,
  setView,
  toolsShown,
  toggleTools,
  close,
  toggleFullscreen,
}: {
  name: string;
  info: PreviewInfo | null;
  imageFailed: boolean;
  index: number;
  count: number;
  filmShown: boolean;
  toggleFilm: () => void;
  compare: boolean;
  toggleCompare: () => void;
  view: ZoomViewState;
  setView: (v: ZoomViewState) => void;
  toolsShown: boolean;
  toggleTools: () => void;
  close: () => void;
  toggleFullscreen: () => void;
}) {
  const { t } = usePage();
  const [narrow, setNarrow] = useState(() => window.innerWidth <= 1100);

  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth <= 1100);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  return (
    <div class="preview-bar">
      <button type="button" title={t.closePreview} onClick={close}>
        <Icon name="cross" /> {t.close}
      </button>
      <strong class="preview-name" title={name}>
        {name}
      </strong>
      {narrow ? null : <span class="preview-origin">{originText(t, info, imageFailed)}</span>}
      <span class="preview-counter">
        {index + 1} / {count}
      </span>
      <span class="spacer" />
      <button type="button" title={t.hideFilmstrip} class={filmShown ? "chosen" : ""} onClick={toggleFilm}>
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
      <button type="button" title={t.hideTools} class={toolsShown ? "chosen" : ""} onClick={toggleTools}>
        <Icon name="panelRight" />
      </button>
      <button type="button" title={t.full} aria-label={t.full} onClick={toggleFullscreen}>
        <Icon name="fullscreen" />
      </button>
    </div>
  );
}
