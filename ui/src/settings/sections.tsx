import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { Icon } from "../components/Icon";
import type { HostBridge } from "../host-bridge";
import { usePage } from "../shell/context";
import type { BenchProgress, Channel } from "../wire";
import { BENCHMARK_COUNTS, Benchmark, diagnosticStatus, feedbackStatus, phaseName } from "./benchmark";
import { UpdateWatch, UpdatesSection, canUpdate, noUpdatesText } from "./updates";

export function FeedbackSection({ channel }: { channel: Channel }) {
  const { invoke, t } = usePage();
  const [status, setStatus] = useState("");
  return (
    <section aria-label={t.betaFeedback}>
      <h3>{t.betaFeedback}</h3>
      <p>{t.diagnosticPrivacy}</p>
      <div class="settings-actions">
        <button type="button" onClick={() => void feedbackStatus(invoke, t, "issue").then(setStatus)}>
          {t.reportIssue}
        </button>
        <button type="button" onClick={() => void feedbackStatus(invoke, t, "feature").then(setStatus)}>
          {t.suggestFeature}
        </button>
        <button type="button" onClick={() => void diagnosticStatus(invoke, t, channel).then(setStatus)}>
          {t.exportDiagnostic}
        </button>
      </div>
      <p role="status">{status}</p>
    </section>
  );
}

export function UpdatesView({
  before,
  channel,
  setChannel,
}: {
  before: () => Promise<void>;
  channel: Channel;
  setChannel: (c: Channel) => void;
}) {
  const { invoke, t } = usePage();
  const tRef = useRef(t);
  tRef.current = t;
  const section = useMemo(() => new UpdatesSection(invoke, () => tRef.current, before), []);
  const [s, setS] = useState(section.state);
  useEffect(() => section.subscribe(() => setS(section.state)), [section]);
  useEffect(() => {
    void section.show(channel);
    return () => section.hide();
  }, [channel]);
  const updating = canUpdate(s.updates);
  return (
    <section class="updates-settings">
      <h3>{t.updates}</h3>
      {/* Only a copy that updates itself offers a channel and a check; any
          other says why not (nothing until the core has answered). */}
      {updating ? (
        <>
          <label>
            {t.updateChannel}{" "}
            <select
              value={channel}
              disabled={s.busy}
              onChange={(e) => setChannel((e.target as HTMLSelectElement).value === "beta" ? "beta" : "stable")}
            >
              <option value="stable">{t.updateStable}</option>
              <option value="beta">Beta</option>
            </select>
          </label>
          <button type="button" disabled={s.busy} onClick={() => void section.check()}>
            {t.checkUpdates}
          </button>
        </>
      ) : s.updates ? (
        <p>{noUpdatesText(s.updates, t)}</p>
      ) : null}
      <button type="button" disabled={s.busy} onClick={() => void section.backup()}>
        {t.catalogBackup}
      </button>
      {updating && s.offered ? (
        <div>
          <strong>{s.offered.version}</strong>
          <p>{s.offered.body ?? ""}</p>
          <button type="button" class="primary" disabled={s.busy} onClick={() => void section.install()}>
            {t.installUpdate}
          </button>
        </div>
      ) : null}
      {s.busy ? <progress /> : null}
      <p role="status">{s.status}</p>
    </section>
  );
}

export function UpdateNotice({ channel, openPreferences }: { channel: Channel; openPreferences: () => void }) {
  const { invoke, t } = usePage();
  const [, setTick] = useState(0);
  const watch = useMemo(() => new UpdateWatch(invoke, () => setTick((n) => n + 1)), []);
  useEffect(() => {
    watch.start(channel);
    return () => watch.stop();
  }, [channel]);
  if (!watch.offered) return null;
  return (
    <div class="update-notice" role="status">
      <span>
        {t.updates}: {watch.offered.version}
      </span>
      <button
        type="button"
        onClick={() => {
          watch.dismiss();
          openPreferences();
        }}
      >
        {t.checkUpdates}
      </button>
      <button type="button" aria-label={t.close} title={t.close} onClick={() => watch.dismiss()}>
        <Icon name="cross" />
      </button>
    </div>
  );
}

export function BenchmarkSection({ bridge }: { bridge: HostBridge | null }) {
  const { invoke, t } = usePage();
  const tRef = useRef(t);
  tRef.current = t;
  const bench = useMemo(
    () =>
      new Benchmark({
        invoke,
        listen: (event, fn) =>
          bridge ? bridge.listen<BenchProgress>(event, (e) => fn(e.payload)) : Promise.resolve(async () => {}),
        pickFolder: () =>
          bridge
            ? bridge.withNativeDialog(() => bridge.invoke("plugin:dialog|open", { directory: true, multiple: false }))
            : Promise.resolve(null),
        t: () => tRef.current,
      }),
    [],
  );
  const [s, setS] = useState(bench.state);
  useEffect(() => {
    const off = bench.subscribe(() => setS(bench.state));
    return () => {
      off();
      bench.close();
    };
  }, [bench]);
  return (
    <section class="updates-settings">
      <h3>{t.benchmark}</h3>
      <p>{t.benchmarkDescription}</p>
      <label>
        {t.benchmarkCount}{" "}
        <select value={String(s.count)} disabled={s.running} onChange={(e) => bench.setCount(Number((e.target as HTMLSelectElement).value))}>
          {BENCHMARK_COUNTS.map((n) => (
            <option key={n} value={String(n)}>
              {n}
            </option>
          ))}
        </select>
      </label>
      <button type="button" disabled={s.running} onClick={() => void bench.start()}>
        {t.benchmarkStart}
      </button>
      {s.running ? (
        <>
          <button type="button" onClick={() => bench.cancel()}>
            {t.stopOperation}
          </button>
          <progress max={s.progress.total || 1} value={s.progress.done} />
          <p>
            {phaseName(t, s.progress.phase)}: {s.progress.done}/{s.progress.total}
          </p>
        </>
      ) : null}
      <p role="status" style={{ whiteSpace: "pre-line" }}>
        {s.result}
      </p>
      {s.error ? (
        <p role="alert">
          {t.error}: {s.error}
        </p>
      ) : null}
    </section>
  );
}
