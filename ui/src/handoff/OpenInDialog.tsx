import { useEffect, useState } from "preact/hooks";

import { usePage } from "../shell/context";
import type { HandoffScope } from "../wire";
import { LayoutPanel, type PanelHost } from "./LayoutPanel";
import {
  applicationFor,
  applicationName,
  codeText,
  needsWorkingCopies,
  newWarnings,
  photoLine,
  planHeading,
  requestPaths,
  reviewCount,
  scopeName,
  sourceCount,
  xmpWriteTexts,
  targetLabel,
  TARGETS,
  targetsOwnProduct,
  type HandoffDialog,
} from "./model";

// Follows the dialog's state.
export function useHandoffView(dialog: HandoffDialog) {
  const [s, setS] = useState(dialog.state);
  useEffect(() => dialog.subscribe(() => setS(dialog.state)), [dialog]);
  return s;
}

// "Open in…": the request, the six targets, the prepared plan and its
// receipt. Shown while a request is held.
export function OpenInDialog({ dialog, host }: { dialog: HandoffDialog; host: PanelHost }) {
  const { t } = usePage();
  const s = useHandoffView(dialog);
  // Escape closes it, as the Close button does (not while it works).
  const open = Boolean(s.request);
  useEffect(() => {
    if (!open || s.busy) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      dialog.close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, s.busy, dialog]);
  if (!s.request) return null;
  const W = t.workflow;
  const { plan, receipt } = s;
  const review = plan ? reviewCount(plan, s.allowEmbedded) : 0;
  const xmp = plan ? xmpWriteTexts(t, plan, s.allowEmbedded) : null;
  return (
    <div class="modal-backdrop workflow-backdrop">
      <section class="modal workflow-modal" role="dialog" aria-modal="true" aria-label={W.title}>
        <h2>{W.title}</h2>
        <p>{W.references}</p>
        <p class="workflow-source">
          {W.scope}: {scopeName(t, s.request.scope)} · {sourceCount(t, s.request, plan)}
        </p>
        <div class="workflow-targets">
          {TARGETS.map((target) => {
            // The installed application in the target's role goes by its own
            // name, the role beside it; an unknown inventory marks nothing.
            const app = applicationFor(s.apps, target);
            return (
              <button
                type="button"
                key={target}
                data-target={target}
                class={plan?.target === target ? "active" : ""}
                disabled={s.busy}
                onClick={() => void dialog.prepare(target)}
              >
                {app ? app.name || app.bundleId : targetLabel(t, target)}
                {app ? <small> · {W.roles[target]}</small> : s.apps ? <small> ({W.notFound})</small> : null}
              </button>
            );
          })}
        </div>
        {s.busy ? <p role="status">{W.working}</p> : null}
        {s.error ? <p role="alert">{s.error}</p> : null}
        {plan ? (
          <div class="workflow-plan">
            <h3>{planHeading(t, plan)}</h3>
            {plan.blockers.map((b) => (
              <p key={b} role="alert">
                {codeText(t, b)}
              </p>
            ))}
            {plan.warnings.map((w) => (
              <p key={w} class="workflow-warning">
                {codeText(t, w)}
              </p>
            ))}
            {plan.target === "captureOne" && targetsOwnProduct(plan.application) ? <p>{W.capture}</p> : null}
            {plan.target === "photoshop" && targetsOwnProduct(plan.application) ? <p>{W.cameraRaw}</p> : null}
            {plan.target === "pagora" ? <p>{W.pagora}</p> : null}
            {needsWorkingCopies(plan) ? (
              <LayoutPanel key={plan.id} planId={plan.id} t={t} host={host} onBusy={(on) => dialog.setPanelBusy(on)} onReady={(p) => dialog.acceptPlan(p)} />
            ) : null}
            <details>
              <summary>
                {W.files} ({plan.count})
              </summary>
              <ol class="workflow-files">
                {plan.photos.map((p) => (
                  <li key={p.path}>{photoLine(p)}</li>
                ))}
              </ol>
            </details>
            <label class="consent">
              <input
                type="checkbox"
                checked={s.writeXmp}
                disabled={s.busy || receipt !== null || review > 0}
                onChange={(e) => dialog.setWriteXmp((e.target as HTMLInputElement).checked)}
              />
              {xmp?.sync}
            </label>
            <p class="muted">{xmp?.note}</p>
            {review > 0 ? (
              <p>
                {W.conflicts}: {review}. {W.resolve}
              </p>
            ) : null}
            {receipt === null ? (
              <button type="button" class="primary workflow-confirm" disabled={s.busy || plan.blockers.length > 0} onClick={() => void dialog.execute()}>
                {W.confirm} ({plan.count})
              </button>
            ) : null}
          </div>
        ) : null}
        {receipt ? (
          <div class="workflow-receipt" role="status">
            <h3>{receipt.errors.length > 0 ? W.failed : W.requested}</h3>
            {receipt.application ? (
              <p class="workflow-application">
                {W.application}: {applicationName(receipt.application)}
              </p>
            ) : null}
            <p>
              {W.metadataWritten}: {receipt.metadataWritten}
            </p>
            {receipt.embeddedWritten > 0 ? (
              <p class="workflow-embedded-written">
                {W.embeddedWritten}: {receipt.embeddedWritten}
              </p>
            ) : null}
            {receipt.errors.map((e) => (
              <p key={e} role="alert">
                {codeText(t, e)}
              </p>
            ))}
            {newWarnings(plan, receipt).map((w) => (
              <p key={w}>{codeText(t, w)}</p>
            ))}
            {receipt.pluginManifest && plan?.target === "lightroom" && targetsOwnProduct(plan.application) ? (
              <>
                <p>{W.plugin}</p>
                <code class="workflow-path">{receipt.pluginManifest}</code>
              </>
            ) : null}
            {plan?.target === "pagora" && receipt.manifest ? <code class="workflow-path">{receipt.manifest}</code> : null}
          </div>
        ) : null}
        <button type="button" class="workflow-close" disabled={s.busy} onClick={() => dialog.close()}>
          {t.close}
        </button>
      </section>
    </div>
  );
}

// The toolbar's "Open in…" menu: the selection, the filtered list or the
// open folder.
export function HandoffMenu({
  dialog,
  selected,
  filtered,
  folder,
  running,
}: {
  dialog: HandoffDialog;
  selected: readonly string[];
  filtered: readonly string[];
  folder: string;
  running: boolean; // a transfer runs
}) {
  const { t } = usePage();
  const W = t.workflow;
  const from = { selected, filtered, folder };
  const open = (scope: HandoffScope) => dialog.open(requestPaths(scope, from), scope);
  return (
    <details class="workflow-menu">
      <summary>{W.title}</summary>
      <div class="workflow-menu-panel">
        <button type="button" disabled={selected.length === 0 || running} onClick={() => open("selected")}>
          {W.selected} ({selected.length})
        </button>
        <button type="button" disabled={filtered.length === 0 || running} onClick={() => open("filtered")}>
          {W.filtered} ({filtered.length})
        </button>
        <button type="button" disabled={!folder || running} onClick={() => open("folder")}>
          {W.folder}…
        </button>
      </div>
    </details>
  );
}
