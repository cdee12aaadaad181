import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { Icon } from "../components/Icon";
import { textFor } from "../messages";
import { usePage } from "../shell/context";
import type { Mark, XmpRow } from "../wire";
import { MetadataSync, fileName, safeReadRows, safeWriteRows, syncErrorText, type SyncStateView } from "./controller";

export const ROW_HEIGHT = 152;
export const OVERSCAN = 3;

// The rows a scroll position shows, with the overscan on each side.
export function visibleRange(scrollTop: number, viewport: number, count: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / ROW_HEIGHT) + OVERSCAN);
  return [first, Math.max(first, last)];
}

interface Props {
  paths: string[];
  onClose: () => void;
  onImport: (mark: Mark) => void;
  before: () => Promise<void>;
  // The embedded consent held for the session, and where its changes go.
  consent?: boolean;
  onConsent?: (on: boolean) => void;
}

function Row({ row, s, sync }: { row: XmpRow; s: SyncStateView; sync: MetadataSync }) {
  const { t } = usePage();
  return (
    <>
      <strong title={row.path}>{fileName(row.path)}</strong>
      <span class="sync-state">{textFor(t, `state_${row.state}`)}</span>
      <p>
        {t.diskValues}: {row.rating} ★ · {row.rawLabel || "—"} · {row.kind === "embedded" ? "JPEG / TIFF / DNG" : "XMP"}
      </p>
      <p>
        {t.localValues}: {row.local?.rating ?? 0} ★ · {textFor(t, row.local?.label ?? "none")} · {t.localOnlyFlags}
      </p>
      <div class="sync-actions">
        <button type="button" disabled={s.busy || row.fingerprint === "missing"} onClick={() => void sync.run([row], "read")}>
          {t.readMetadata}
        </button>
        <button type="button" disabled={s.busy || (row.kind === "embedded" && !s.consent)} onClick={() => void sync.run([row], "write")}>
          {t.writeMetadata}
        </button>
        {row.backup ? (
          <button type="button" disabled={s.busy} onClick={() => sync.askRestore(row.path)}>
            {t.recoverMetadata}
          </button>
        ) : null}
      </div>
      {s.confirm === row.path ? (
        <div class="sync-recover">
          <p>{t.recoverConfirm}</p>
          <button type="button" disabled={s.busy} onClick={() => void sync.run([row], "restore")}>
            {t.recoverMetadata}
          </button>
          <button type="button" onClick={() => sync.cancelRestore()}>
            {t.cancel}
          </button>
        </div>
      ) : null}
    </>
  );
}

export function MetadataDialog({ paths, onClose, onImport, before, consent, onConsent }: Props) {
  const { invoke, t } = usePage();
  const importRef = useRef(onImport);
  importRef.current = onImport;
  const consentRef = useRef(onConsent);
  consentRef.current = onConsent;
  const sync = useMemo(
    () => new MetadataSync({ invoke, before, onImport: (m) => importRef.current(m), consent, onConsent: (on) => consentRef.current?.(on) }),
    [],
  );
  const [s, setS] = useState(sync.state);
  useEffect(() => sync.subscribe(() => setS(sync.state)), [sync]);
  const list = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 600 });
  const [first, last] = visibleRange(scroll.top, scroll.height, s.rows.length);
  const readable = safeReadRows(s.rows);
  const writable = safeWriteRows(s.rows, s.consent);

  return (
    <div class="modal-backdrop">
      <section class="modal metadata-modal" aria-label={t.metadataSync}>
        <h2>
          {t.metadataSync}
          <button type="button" aria-label={t.close} title={t.close} disabled={s.busy} onClick={onClose}>
            <Icon name="cross" />
          </button>
        </h2>
        <p>{t.metadataIntro}</p>
        <p class="muted">{t.embeddedNote}</p>
        <p class="muted">{t.labelNote}</p>
        <p>
          {t.selectedScope}: {paths.length}
        </p>
        <div class="sync-toolbar">
          <button type="button" disabled={s.busy || paths.length === 0} onClick={() => void sync.inspect(paths)}>
            {t.scanMetadata}
          </button>
          <button type="button" disabled={s.busy || readable.length === 0} onClick={() => void sync.run(readable, "read")}>
            {t.readSafe}
          </button>
          <button type="button" disabled={s.busy || writable.length === 0} onClick={() => void sync.run(writable, "write")}>
            {t.writeSafe}
          </button>
        </div>
        <label class="consent">
          <input type="checkbox" checked={s.consent} disabled={s.busy} onChange={(e) => sync.setConsent((e.target as HTMLInputElement).checked)} />
          {t.embeddedConsent}
        </label>
        <p class="muted">{t.metadataReview}</p>
        {s.busy || s.finished ? (
          <div>
            <progress max={Math.max(s.total, 1)} value={s.done} />
            <span>
              {" "}
              {s.done} / {s.total} {s.finished ? t.operationComplete : ""}
            </span>
            {s.busy ? (
              <button type="button" onClick={() => sync.stop()}>
                {t.stopOperation}
              </button>
            ) : null}
          </div>
        ) : null}
        {paths.length === 0 ? <p>{t.metadataEmpty}</p> : null}
        <div
          class="sync-list"
          ref={list}
          onScroll={(e) => {
            const el = e.currentTarget as HTMLDivElement;
            setScroll({ top: el.scrollTop, height: el.clientHeight });
          }}
        >
          <div style={{ position: "relative", height: `${s.rows.length * ROW_HEIGHT}px` }}>
            {s.rows.slice(first, last).map((row, i) => (
              <div
                key={row.path}
                class={`sync-row ${row.state}`}
                style={{ position: "absolute", top: `${(first + i) * ROW_HEIGHT}px`, height: `${ROW_HEIGHT}px`, left: 0, right: 0 }}
              >
                <Row row={row} s={s} sync={sync} />
              </div>
            ))}
          </div>
        </div>
        {s.errors.length > 0 ? (
          <details class="sync-errors" open>
            <summary>
              {t.operationErrors}: {s.errors.length}
            </summary>
            {s.errors.map((e, i) => (
              <p key={i}>
                {fileName(e.path)}: {syncErrorText(t, e.error)} <code>{e.error}</code>
              </p>
            ))}
          </details>
        ) : null}
      </section>
    </div>
  );
}
