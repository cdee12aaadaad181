import type { ComponentChildren } from "preact";
import type { Messages } from "../messages";
import { resolveLanguage, textFor } from "../messages";
import { PICK_FILTERS, SORT_KEYS, THUMB_MAX, THUMB_MIN, pickFilter, starFilter, type FilterInputs, type Statistics } from "../filter";
import { failureHeadline, unsavedText } from "../failures";
import type { Patch } from "../marks/store";
import { usePage } from "../shell/context";
import { LABELS, type CatalogStatus, type Mark } from "../wire";
import { choiceMade, releaseKeys } from "../shortcuts";
import { Icon } from "./Icon";

// Enter or Escape in the search field ends typing there; the text stays.
function endTyping(e: KeyboardEvent): void {
  if (e.key !== "Enter" && e.key !== "Escape") return;
  e.preventDefault();
  (e.currentTarget as HTMLElement).blur();
}

const SORT_TEXT: Record<string, keyof Messages> = {
  name: "name",
  capture: "capturedAt",
  date: "date",
  size: "size",
  rating: "rating",
};

export function Toolbar({
  f,
  setFilter,
  onSort,
  thumb,
  setThumb,
  children,
}: {
  children?: ComponentChildren;
  f: FilterInputs;
  setFilter: (next: FilterInputs) => void;
  onSort: (key: string) => void;
  thumb: number;
  setThumb: (n: number) => void;
}) {
  const { t } = usePage();
  return (
    <div class="toolbar">
      <div class="segmented">
        {PICK_FILTERS.map((p) => (
          <button key={p} type="button" class={f.pick === p ? "chosen" : ""} onClick={() => setFilter({ ...f, pick: p })}>
            {textFor(t, p)}
          </button>
        ))}
      </div>
      <select aria-label={t.rating} value={String(f.minRating)} onChange={(e) => {
          setFilter({ ...f, minRating: Number((e.currentTarget as HTMLSelectElement).value) });
          choiceMade(e);
        }}>
        {[0, 1, 2, 3, 4, 5].map((n) => (
          <option key={n} value={String(n)}>{n === 0 ? t.rating : `${n} ★ +`}</option>
        ))}
      </select>
      <label class="toolbar-check">
        <input type="checkbox" checked={f.exactRating} onChange={(e) => setFilter({ ...f, exactRating: (e.currentTarget as HTMLInputElement).checked })} />
        {t.exactRating}
      </label>
      <select aria-label={t.colorFilter} value={f.color} onChange={(e) => {
          setFilter({ ...f, color: (e.currentTarget as HTMLSelectElement).value as FilterInputs["color"] });
          choiceMade(e);
        }}>
        <option value="all">{t.anyColor}</option>
        {LABELS.map((l) => (
          <option key={l} value={l}>{textFor(t, l)}</option>
        ))}
      </select>
      <div class="search">
        <Icon name="search" size={13} />
        <input type="search" placeholder={t.search} value={f.search} onKeyDown={endTyping} onInput={(e) => setFilter({ ...f, search: (e.currentTarget as HTMLInputElement).value })} />
      </div>
      <select aria-label={t.name} value={String(f.sort)} onChange={(e) => {
          onSort((e.currentTarget as HTMLSelectElement).value);
          choiceMade(e);
        }}>
        {SORT_KEYS.map((k) => (
          <option key={k} value={k}>{t[SORT_TEXT[k]] as string}</option>
        ))}
      </select>
      <button type="button" title={t.reverseOrder} class={f.reverse ? "chosen" : ""} onClick={() => setFilter({ ...f, reverse: !f.reverse })}>
        <Icon name="sort" />
      </button>
      <input type="range" aria-label={t.size} min={THUMB_MIN} max={THUMB_MAX} value={thumb}
        onInput={(e) => setThumb(Number((e.currentTarget as HTMLInputElement).value))}
        onPointerUp={() => releaseKeys()}
      />
      {children}
    </div>
  );
}

export function StatisticsBar({
  stats,
  f,
  setFilter,
}: {
  stats: Statistics;
  f: FilterInputs;
  setFilter: (next: FilterInputs) => void;
}) {
  const { t, lang } = usePage();
  let total: string;
  try {
    total = new Intl.NumberFormat(resolveLanguage(lang)).format(stats.total);
  } catch {
    total = String(stats.total);
  }
  const picks = [
    ["accepted", stats.accepted],
    ["rejected", stats.rejected],
    ["unclassified", stats.unclassified],
  ] as const;
  return (
    <section class="selection-statistics" aria-label={t.totalPhotos}>
      <strong>
        {t.totalPhotos}: {total}
      </strong>
      {[1, 2, 3, 4, 5].map((n) => (
        <button key={n} type="button" class={f.exactRating && f.minRating === n ? "chosen" : ""} onClick={() => setFilter(starFilter(f, n))}>
          {n} <Icon name="star" size={11} filled />: {stats.ratings[n]}
        </button>
      ))}
      {picks.map(([p, count]) => (
        <button key={p} type="button" onClick={() => setFilter(pickFilter(f, p))}>
          {textFor(t, p)}: {count}
        </button>
      ))}
      <span>
        {t.viewed}: {stats.viewed} / {stats.total}
      </span>
      <label>
        <input type="checkbox" checked={f.unviewed} onChange={(e) => setFilter({ ...f, unviewed: (e.currentTarget as HTMLInputElement).checked })} />
        {t.unviewed}
      </label>
    </section>
  );
}

// Stars, colour labels and picks for the shown mark.
// A star button toggles: the star of the shown mark's own rating clears it,
// also when the patch then goes to a larger selection.
export function starPatch(mark: Mark, n: number): Patch {
  return { rating: mark.rating === n ? 0 : n };
}

export function ClassificationControls({ mark, apply }: { mark: Mark; apply: (patch: Patch) => void }) {
  const { t } = usePage();
  return (
    <div class="classification">
      <span>{t.rating}</span>
      <div class="stars">
        {[1, 2, 3, 4, 5].map((n) => (
          <button key={n} type="button" title={String(n)} onClick={() => apply(starPatch(mark, n))}>
            <Icon name="star" size={15} filled={mark.rating >= n} class={mark.rating >= n ? "star filled" : "star"} />
          </button>
        ))}
      </div>
      <div class="labels">
        {LABELS.map((l) => (
          <button
            key={l}
            type="button"
            title={textFor(t, l)}
            aria-label={textFor(t, l)}
            class={mark.label === l ? "active" : ""}
            onClick={() => apply({ label: l })}
          >
            <span class="swatch" style={{ background: l === "none" ? "transparent" : l }}>{l === "none" ? "×" : ""}</span>
          </button>
        ))}
      </div>
      <div class="picks">
        <button type="button" class={mark.pick === 1 ? "chosen" : ""} onClick={() => apply({ pick: 1 })}>
          <Icon name="check" /> {t.accepted}
        </button>
        <button type="button" class={mark.pick === -1 ? "chosen" : ""} onClick={() => apply({ pick: -1 })}>
          <Icon name="cross" /> {t.rejected}
        </button>
        <button type="button" title={t.unclassified} onClick={() => apply({ pick: 0 })}>
          U
        </button>
      </div>
    </div>
  );
}

export function ErrorBanner({ text, save = false, onDismiss }: { text: string; save?: boolean; onDismiss: () => void }) {
  const { t } = usePage();
  if (!text) return null;
  return (
    <div class="error" role="alert">
      <strong>{failureHeadline(t, text, save)}</strong>
      <details>
        <summary>{t.details}</summary>
        {text}
      </details>
      <button type="button" aria-label={t.dismiss} title={t.dismiss} onClick={onDismiss}>
        <Icon name="cross" />
      </button>
    </div>
  );
}

// A session that saves nothing says so for as long as it runs, and why.
export function UnsavedBanner({ status }: { status: CatalogStatus }) {
  const { t } = usePage();
  if (!status) return null;
  return (
    <div class="error unsaved-banner" role="status">
      <strong>{unsavedText(t, status.problem)}</strong>
      <span>{t.unsavedHint}</span>
      {status.detail ? (
        <details>
          <summary>{t.details}</summary>
          {status.detail}
        </details>
      ) : null}
    </div>
  );
}
