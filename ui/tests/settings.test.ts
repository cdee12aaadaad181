import { describe, expect, it, vi } from "vitest";

import { HostBridge, type Envelope, type Invoke, type MenuEntry } from "../src/host-bridge";
import { enUS as t } from "../src/messages/en-US";
import { roRO } from "../src/messages/ro-RO";
import { AppMenu, menuEntries } from "../src/settings/app-menu";
import { Benchmark, diagnosticStatus, feedbackStatus, phaseName, resultText } from "../src/settings/benchmark";
import { pageTakesEdits } from "../src/shell/app-menu";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, UpdateWatch, UpdatesSection, canUpdate, effectiveChannel, type Timers } from "../src/settings/updates";
import type { BenchProgress, UpdateStatus } from "../src/wire";
import { FakeHost } from "./fake-host";

const ok = (value: unknown): Envelope => ({ ok: true, value });
const fail = (error: unknown): Envelope => ({ ok: false, error });
const flush = () => new Promise((r) => setTimeout(r, 0));
const USER: UpdateStatus = { configured: true, installation: "user" };

function bridgeWith(answers: Record<string, (a: Record<string, unknown>) => Envelope>) {
  const fake = new FakeHost(answers);
  const bridge = new HostBridge(fake);
  const invoke: Invoke = (cmd, args) => bridge.invoke(cmd, args);
  return { fake, bridge, invoke };
}

describe("update channel", () => {
  it.each([
    [null, "", "stable"],
    [null, "1.1.0-beta.3", "beta"],
    ["stable", "1.1.0-beta.3", "stable"],
    ["nightly", "1.1.0-beta.3", "beta"],
    ["beta", "1.1.0", "beta"],
  ])("stored %s, version %s", (stored, version, want) => {
    expect(effectiveChannel(stored, version)).toBe(want);
  });
});

describe("updates section", () => {
  it.each([
    ["not configured", { update_status: () => ok({ configured: false, installation: "user" }) }, t.updatesNotConfigured],
    ["installed by the system's package", { update_status: () => ok({ configured: true, installation: "package" }) }, t.updatesBySystem],
    ["installed for the whole system", { update_status: () => ok({ configured: true, installation: "system" }) }, t.updatesReadOnly],
    ["run from its build folder", { update_status: () => ok({ configured: true, installation: "build" }) }, t.updatesFromBuild],
    ["status unknown", { update_status: () => fail("X") }, t.updatesNotConfigured],
    ["nothing newer", { update_status: () => ok(USER), update_check: () => ok(null) }, t.noUpdate],
    ["check fails", { update_status: () => ok(USER), update_check: () => fail("UPDATE_CHECK_FAILED") }, t.updateUnreachable],
  ])("check: %s", async (_, answers, status) => {
    const { invoke } = bridgeWith(answers);
    const s = new UpdatesSection(invoke, () => t, async () => {});
    await s.check();
    expect(s.state.status).toBe(status);
    expect(s.state.busy).toBe(false);
  });

  it.each([
    ["updates itself", USER, true],
    ["not configured", { configured: false, installation: "user" }, false],
    ["installed by the system", { configured: true, installation: "system" }, false],
    ["run from its build folder", { configured: true, installation: "build" }, false],
  ] as const)("shown: a copy that %s asks the feed only when it can install", async (_, status, asks) => {
    const { invoke, fake } = bridgeWith({ update_status: () => ok(status), update_check: () => ok({ version: "1.2.0", body: null }) });
    const s = new UpdatesSection(invoke, () => t, async () => {});
    await s.show("stable");
    expect(canUpdate(s.state.updates)).toBe(asks);
    expect(fake.names().includes("update_check")).toBe(asks);
    expect(s.state.offered?.version ?? null).toBe(asks ? "1.2.0" : null);
  });

  it("shows the offer of the channel still shown", async () => {
    const { invoke, fake } = bridgeWith({ update_status: () => ok(USER), update_check: (a) => ok({ version: `2.0-${a.channel}`, body: null }) });
    const s = new UpdatesSection(invoke, () => t, async () => {});
    const first = s.show("stable");
    const second = s.show("beta");
    await Promise.all([first, second]);
    expect(s.state.offered?.version).toBe("2.0-beta");
    expect(fake.calls.filter(([c]) => c === "update_check").map(([, a]) => a.channel)).toEqual(["beta"]);
  });

  it("install waits for queued writes, then installs and restarts", async () => {
    const { invoke, fake } = bridgeWith({ update_status: () => ok(USER), update_check: () => ok({ version: "1.2.0", body: "notes" }) });
    const order: string[] = [];
    const s = new UpdatesSection(invoke, () => t, async () => {
      order.push(`before ${fake.calls.length}`);
    });
    await s.show("beta");
    const n = fake.calls.length;
    await s.install();
    expect(order).toEqual([`before ${n}`]);
    expect(fake.calls.slice(n)).toEqual([
      ["update_install", { channel: "beta", version: "1.2.0" }],
      ["restart_app", {}],
    ]);
  });

  // Each failure says its own cause; an install refused because the copy
  // can no longer be replaced says who updates it.
  it.each([
    ["a bad signature", "UPDATE_SIGNATURE_OR_DOWNLOAD", USER, t.updateBadSignature],
    ["a stalled or refused download", "UPDATE_DOWNLOAD_FAILED", USER, t.updateUnreachable],
    ["a broken archive", "UPDATE_ARCHIVE_INVALID", USER, t.updateBadPackage],
    ["programs that do not run here", "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG", USER, t.updateNeedsNewerSystem],
    ["a full disk in a user copy", "UPDATE_INSTALL_FAILED", USER, t.updateNoRoom],
    ["a copy the package holds", "UPDATE_INSTALL_FAILED", { configured: true, installation: "package" } as UpdateStatus, t.updatesBySystem],
    ["a copy for the whole system", "UPDATE_INSTALL_FAILED", { configured: true, installation: "system" } as UpdateStatus, t.updatesReadOnly],
    ["a running transfer", "UPDATE_TRANSFER_BUSY", USER, t.updateTransferBusy],
    ["a failed catalogue backup", "unable to open database file", USER, t.updateBackupFailed],
  ])("install refused for %s", async (_, code, after, status) => {
    let asked = 0;
    const { invoke, fake } = bridgeWith({
      update_status: () => ok(asked++ === 0 ? USER : after),
      update_check: () => ok({ version: "1.2.0", body: null }),
      update_install: () => fail(code),
    });
    const s = new UpdatesSection(invoke, () => t, async () => {});
    await s.show("stable");
    await s.install();
    expect(s.state.status).toBe(status);
    expect(fake.calls.map(([c]) => c)).not.toContain("restart_app");
  });

  it.each([
    ["succeeds", () => ok("/home/u/.local/share/kavro/backups/catalog-1.db"), `${t.catalogBackupDone}: /home/u/.local/share/kavro/backups/catalog-1.db`],
    ["fails", () => fail("DISK"), t.error],
  ])("backup %s", async (_, answer, status) => {
    const { invoke } = bridgeWith({ catalog_backup: answer });
    const s = new UpdatesSection(invoke, () => t, async () => {});
    await s.backup();
    expect(s.state.status).toBe(status);
  });
});

class FakeTimers implements Timers {
  jobs: Array<{ fn: () => void; ms: number; repeat: boolean; id: number }> = [];
  private next = 1;
  setTimeout(fn: () => void, ms: number) {
    this.jobs.push({ fn, ms, repeat: false, id: this.next });
    return this.next++;
  }
  setInterval(fn: () => void, ms: number) {
    this.jobs.push({ fn, ms, repeat: true, id: this.next });
    return this.next++;
  }
  clearTimeout(id: unknown) {
    this.jobs = this.jobs.filter((j) => j.id !== id);
  }
  clearInterval(id: unknown) {
    this.clearTimeout(id);
  }
  fire(ms: number) {
    for (const j of [...this.jobs].filter((j) => j.ms === ms)) {
      if (!j.repeat) this.clearTimeout(j.id);
      j.fn();
    }
  }
}

describe("update notice", () => {
  it("checks after 1.2 s and every 30 min; a dismissed version stays hidden, a newer one shows", async () => {
    let version = "1.2.0";
    const { invoke } = bridgeWith({ update_status: () => ok(USER), update_check: () => ok({ version, body: null }) });
    const timers = new FakeTimers();
    const w = new UpdateWatch(invoke, () => {}, timers);
    w.start("stable");
    expect(w.offered).toBeNull();
    timers.fire(FIRST_CHECK_MS);
    await flush();
    expect(w.offered?.version).toBe("1.2.0");
    w.dismiss();
    timers.fire(CHECK_EVERY_MS);
    await flush();
    expect(w.offered).toBeNull();
    version = "1.2.1";
    timers.fire(CHECK_EVERY_MS);
    await flush();
    expect(w.offered?.version).toBe("1.2.1");
  });

  it("a channel change restarts the timers and forgets the dismissed version", async () => {
    const { invoke, fake } = bridgeWith({ update_status: () => ok(USER), update_check: () => ok({ version: "1.2.0", body: null }) });
    const timers = new FakeTimers();
    const w = new UpdateWatch(invoke, () => {}, timers);
    w.start("beta");
    timers.fire(FIRST_CHECK_MS);
    await flush();
    w.dismiss();
    w.start("stable");
    expect(timers.jobs.map((j) => j.ms)).toEqual([FIRST_CHECK_MS]);
    timers.fire(FIRST_CHECK_MS);
    await flush();
    expect(w.offered?.version).toBe("1.2.0");
    expect(fake.calls.filter(([c]) => c === "update_check").map(([, a]) => a.channel)).toEqual(["beta", "stable"]);
  });

  it("stays silent when the copy cannot update itself, or the question fails", async () => {
    const answers = [
      { update_status: () => ok({ configured: false, installation: "user" }) },
      { update_status: () => ok({ configured: true, installation: "system" }) },
      { update_status: () => fail("X") },
    ];
    for (const answer of answers) {
      const { invoke, fake } = bridgeWith(answer);
      const w = new UpdateWatch(invoke, () => {}, new FakeTimers());
      await w.check("stable");
      expect(w.offered).toBeNull();
      expect(fake.names()).not.toContain("update_check");
    }
  });
});

describe("feedback and diagnostics", () => {
  it.each([
    ["issue opens", { open_feedback: () => ok(null) }, () => "", ""],
    ["no mail program", { open_feedback: () => fail("URL_OPEN_FAILED") }, () => "", t.noMailProgram],
    ["issue fails otherwise", { open_feedback: () => fail("FEEDBACK_KIND_INVALID") }, () => "", t.error],
  ])("%s", async (_, answers, __, status) => {
    const { invoke } = bridgeWith(answers);
    expect(await feedbackStatus(invoke, t, "issue")).toBe(status);
  });

  it("diagnostic file name follows the saved text; a failure says what is missing, else the generic text", async () => {
    const a = bridgeWith({ export_diagnostic: (args) => ok(`kavro-diagnostic-${args.channel}.json`) });
    expect(await diagnosticStatus(a.invoke, t, "beta")).toBe(`${t.diagnosticSaved}kavro-diagnostic-beta.json`);
    const b = bridgeWith({ export_diagnostic: () => fail("DIAGNOSTIC_EXPORT_FAILED") });
    expect(await diagnosticStatus(b.invoke, t, "beta")).toBe(t.error);
    const c = bridgeWith({ export_diagnostic: () => fail("DIAGNOSTIC_FOLDER_UNAVAILABLE") });
    expect(await diagnosticStatus(c.invoke, t, "beta")).toBe(t.noDownloadsFolder);
  });
});

describe("benchmark", () => {
  const report = (scaleVerified: boolean) => ({ report: "/d/bench.json", result: { available: 700, distinctContent: 698, scaleVerified } });

  function bench(answer: (a: Record<string, unknown>) => Envelope, pick: string | null = "/photos") {
    const { invoke, bridge, fake } = bridgeWith({ benchmark_run: answer });
    const b = new Benchmark({
      invoke,
      listen: (event, fn) => bridge.listen<BenchProgress>(event, (e) => fn(e.payload)),
      pickFolder: async () => pick,
      t: () => t,
    });
    return { b, fake };
  }

  it("summarises the report in three lines", async () => {
    const { b, fake } = bench(() => ok(report(false)));
    b.setCount(10000);
    await b.start();
    expect(fake.calls.find(([c]) => c === "benchmark_run")?.[1]).toEqual({ path: "/photos", limit: 10000 });
    expect(b.state.result).toBe(`${t.benchmarkReport}: /d/bench.json\n${t.benchmarkAvailable}: 700 · ${t.benchmarkDistinct}: 698\n${t.benchmarkIncomplete}`);
    expect(resultText(t, report(true)).endsWith(t.benchmarkPassed)).toBe(true);
    expect(b.state.running).toBe(false);
    expect(fake.names()).toContain("plugin:event|unlisten");
  });

  it("a cancelled folder dialog keeps the previous result", async () => {
    const { b, fake } = bench(() => ok(report(true)), null);
    b.state.result = "earlier";
    await b.start();
    expect(b.state.result).toBe("earlier");
    expect(fake.names()).not.toContain("benchmark_run");
  });

  it("a refusal shows the core's string; a closed section drops the result and cancels", async () => {
    const a = bench(() => fail("BENCHMARK_BUSY"));
    await a.b.start();
    expect(a.b.state.error).toBe("BENCHMARK_BUSY");

    let release: (e: Envelope) => void = () => {};
    const c = bench(() => ok(null));
    vi.spyOn(c.fake, "invoke").mockImplementation((cmd, args) => {
      c.fake.calls.push([cmd, args]);
      if (cmd === "benchmark_run") return new Promise((r) => (release = r));
      return Promise.resolve(ok(cmd === "plugin:event|listen" ? 1 : null));
    });
    const run = c.b.start();
    await flush();
    c.fake.emit("benchmark-progress", { phase: "thumbnails", done: 3, total: 9 });
    expect(c.b.state.progress).toEqual({ phase: "thumbnails", done: 3, total: 9 });
    c.b.close();
    expect(c.fake.names()).toContain("benchmark_cancel");
    release(ok(report(false)));
    await run;
    expect(c.b.state.result).toBe("");
    expect(c.b.state.running).toBe(true);
  });

  it.each([
    ["hash-before", t.benchmarkHashBefore],
    ["preview-navigation", t.benchmarkNavigation],
    ["", ""],
    ["other", "other"],
  ])("phase %s", (phase, name) => {
    expect(phaseName(t, phase)).toBe(name);
  });
});

describe("application menu", () => {
  const actions = { preferences: vi.fn(), quit: vi.fn(), open: vi.fn(), undo: vi.fn(), selectAll: vi.fn(), fullscreen: vi.fn(), about: vi.fn() };

  it("lists the submenus and items in order with the active language's texts", () => {
    const menu = menuEntries(roRO, actions);
    expect(menu.map((m) => ("text" in m ? m.text : ""))).toEqual(["KAVRO Sorvin", roRO.file, roRO.edit, roRO.view, roRO.window, roRO.help]);
    const ids = (m: MenuEntry) => ("items" in m ? m.items.map((i) => ("id" in i ? i.id : (i as { item: string }).item)) : []);
    expect(menu.map(ids)).toEqual([
      ["settings", "Separator", "quit"],
      ["open", "CloseWindow"],
      ["undo-marks", "select-photos", "Separator", "Copy", "Cut", "Paste"],
      ["fullscreen"],
      ["Minimize", "Maximize"],
      ["about"],
    ]);
  });

  it.each([
    [true, false, true],
    [true, true, false], // "Open in…" is open
    [false, false, false], // the page is not ready yet
    [false, true, false],
  ])("Undo, Select all and the window's copy and paste act when ready=%s and Open in… open=%s: %s", (ready, open, takes) => {
    expect(pageTakesEdits(ready, open)).toBe(takes);
  });

  it("a new language builds once and releases the earlier menu; an overtaken build is closed, not shown", async () => {
    let rid = 0;
    const fake: FakeHost = new FakeHost({ "plugin:menu|new": () => ok(++rid) });
    const bridge = new HostBridge(fake);
    const m = new AppMenu(bridge, () => {});
    await m.build(menuEntries(t, actions));
    const first = fake.calls.find(([c]) => c === "plugin:menu|new");
    expect(fake.names().filter((c) => c === "plugin:menu|set_as_app_menu")).toHaveLength(1);
    const a = m.build(menuEntries(roRO, actions));
    const b = m.build(menuEntries(t, actions));
    await Promise.all([a, b]);
    await flush();
    expect(fake.names().filter((c) => c === "plugin:menu|new")).toHaveLength(3);
    expect(fake.names().filter((c) => c === "plugin:menu|set_as_app_menu")).toHaveLength(2);
    expect(fake.names().filter((c) => c === "plugin:resources|close")).toHaveLength(2);
    expect(first).toBeDefined();
  });

  it("a failed build goes to the error banner", async () => {
    const errors: unknown[] = [];
    const bridge = new HostBridge(new FakeHost({ "plugin:menu|new": () => fail("MENU") }));
    await new AppMenu(bridge, (e) => errors.push(e)).build(menuEntries(t, actions));
    expect(errors).toEqual(["MENU"]);
  });
});
