import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import type { Messages } from "../messages";
import { usePage } from "../shell/context";
import type { HandoffPlan, LayoutProgress } from "../wire";
import { areaLine, canGenerate, copiedLine, fieldNumber, LayoutPanelModel, lowCount, reportComplete, rowLine, spaceLine, statusLine } from "./layout";

export interface PanelHost {
  chooseFolder: (title: string) => Promise<string | null>;
  // Listens to "layout-progress"; gives the function that stops listening.
  listenProgress: (handler: (p: LayoutProgress) => void) => () => void;
}

// Album working copies for a plan that needs them: print size, review,
// consent, rendering with progress, then the new plan.
export function LayoutPanel({
  planId,
  t,
  host,
  onBusy,
  onReady,
}: {
  planId: string;
  t: Messages;
  host: PanelHost;
  onBusy: (on: boolean) => void;
  onReady: (plan: HandoffPlan) => void;
}) {
  const { invoke } = usePage();
  const tRef = useRef(t);
  tRef.current = t;
  const model = useMemo(
    () => new LayoutPanelModel({ planId, invoke, text: () => tRef.current, chooseFolder: host.chooseFolder, onBusy, onReady }),
    [planId],
  );
  const [s, setS] = useState(model.state);
  useEffect(() => model.subscribe(() => setS(model.state)), [model]);
  useEffect(() => host.listenProgress((p) => model.progress(p)), [model]);

  const L = t.workflow.layout;
  const locked = s.working || s.report !== null;
  const low = lowCount(s.review);
  const num = (key: "albumWidth" | "albumHeight" | "widthPercent" | "heightPercent", label: string, max: number) => (
    <label>
      <span>{label}</span>
      <input
        type="number"
        min={1}
        max={max}
        value={s.form[key]}
        onInput={(e) => model.setForm({ [key]: fieldNumber((e.target as HTMLInputElement).value) })}
      />
    </label>
  );

  return (
    <details class="layout-copies">
      <summary>{L.title}</summary>
      <p>{L.profile}</p>
      <p>{L.render}</p>
      <p>{L.noUpscale}</p>
      <p>{L.references}</p>
      <fieldset class="layout-fields" disabled={locked}>
        {num("albumWidth", L.albumWidth, 150)}
        {num("albumHeight", L.albumHeight, 150)}
        <label>
          <span>{L.usage}</span>
          <select
            value={s.form.placement}
            onChange={(e) => model.setForm({ placement: (e.target as HTMLSelectElement).value === "page" ? "page" : "spread" })}
          >
            <option value="page">{L.page}</option>
            <option value="spread">{L.spread}</option>
          </select>
        </label>
        {num("widthPercent", L.widthPercent, 100)}
        {num("heightPercent", L.heightPercent, 100)}
        <p class="layout-area">{areaLine(t, s.form)}</p>
        <button type="button" class="layout-destination" onClick={() => void model.chooseDestination()}>
          {L.destination}
        </button>
        {s.destination ? <code class="workflow-path">{s.destination}</code> : null}
        <button type="button" class="layout-review" disabled={!s.destination} onClick={() => void model.review()}>
          {L.review}
        </button>
      </fieldset>
      {s.review ? (
        <div class="layout-review-result">
          <p>{spaceLine(t, s.review)}</p>
          <p>
            {L.insufficient}: {low}
          </p>
          <details>
            <summary>{t.workflow.files}</summary>
            <ol class="workflow-files">
              {s.review.rows.map((r) => (
                <li key={r.source}>{rowLine(t, r)}</li>
              ))}
            </ol>
          </details>
          {low > 0 ? (
            <label class="consent">
              <input type="checkbox" checked={s.allowLow} disabled={locked} onChange={(e) => model.setAllowLow((e.target as HTMLInputElement).checked)} />
              {L.allowLow}
            </label>
          ) : null}
          <label class="consent">
            <input type="checkbox" checked={s.consent} disabled={locked} onChange={(e) => model.setConsent((e.target as HTMLInputElement).checked)} />
            {L.consent}
          </label>
          {s.report === null ? (
            <button type="button" class="primary layout-start" disabled={!canGenerate(s)} onClick={() => void model.generate()}>
              {L.start}
            </button>
          ) : null}
        </div>
      ) : null}
      {s.working ? (
        <p class="layout-status" role="status">
          {statusLine(t, s.progress, s.review)}{" "}
          {s.review ? (
            <button type="button" onClick={() => model.stop()}>
              {L.cancel}
            </button>
          ) : null}
        </p>
      ) : null}
      {s.error ? <p role="alert">{s.error}</p> : null}
      {s.report ? (
        <div class="layout-report">
          <p>{copiedLine(t, s.report)}</p>
          {s.report.errors.map((e, i) => (
            <p key={i} role="alert">
              {e}
            </p>
          ))}
          {reportComplete(s.report) ? (
            <button type="button" class="primary layout-ready" disabled={s.working} onClick={() => void model.handOff()}>
              {L.ready}
            </button>
          ) : (
            <p>{L.failed}</p>
          )}
        </div>
      ) : null}
    </details>
  );
}
