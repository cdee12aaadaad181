// The update channel, the updates section's operations and the background
// check behind the update notice. Feed access, signatures and installation
// are the core's; the page only asks and reports.

import { errorText } from "../errors";
import type { Invoke } from "../host-bridge";
import type { Messages } from "../messages";
import type { Channel, Offered, UpdateStatus } from "../wire";

export const CHANNEL_KEY = "update-channel";

export function storedChannel(text: string | null): Channel | null {
  return text === "stable" || text === "beta" ? text : null;
}

export function effectiveChannel(stored: string | null, version: string): Channel {
  return storedChannel(stored) ?? (version.includes("-beta.") ? "beta" : "stable");
}

// The copy updates itself: updating is configured and the installation is
// one this user can replace.
export function canUpdate(s: UpdateStatus | null): boolean {
  return Boolean(s && s.configured && s.installation === "user");
}

// Why the copy does not update itself (the section says it in place of the
// channel and the check); "" when it does.
export function noUpdatesText(s: UpdateStatus | null, t: Messages): string {
  if (!s || !s.configured) return t.updatesNotConfigured;
  if (s.installation === "package") return t.updatesBySystem;
  if (s.installation === "system") return t.updatesReadOnly;
  if (s.installation === "build") return t.updatesFromBuild;
  return "";
}

// The cause of a failed check or install, from the core's code; a text that
// is no update code is the catalogue backup's own failure.
export function updateFailureText(code: string, t: Messages): string {
  switch (code) {
    case "UPDATE_CHECK_FAILED":
    case "UPDATE_DOWNLOAD_FAILED":
      return t.updateUnreachable;
    case "UPDATE_SIGNATURE_OR_DOWNLOAD":
      return t.updateBadSignature;
    case "UPDATE_TOO_LARGE":
    case "UPDATE_ARCHIVE_INVALID":
    case "UPDATE_ARCHIVE_TOO_LARGE":
    case "UPDATE_INCOMPATIBLE_BUNDLE":
    case "UPDATE_DISTRIBUTION_MISMATCH":
    case "UPDATE_DOWNLOAD_ORIGIN":
      return t.updateBadPackage;
    case "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG":
    case "UPDATE_OS_INVALID":
      return t.updateNeedsNewerSystem;
    case "UPDATE_TEMP_UNAVAILABLE":
    case "UPDATE_INSTALL_FAILED":
      return t.updateNoRoom;
    case "UPDATE_TRANSFER_BUSY":
      return t.updateTransferBusy;
    case "UPDATE_BUSY":
      return t.updateBusy;
    case "UPDATE_CHANGED_RECHECK":
    case "UPDATE_UNAVAILABLE":
      return t.updateChanged;
  }
  return /^UPDATES?_[A-Z_]+$/.test(code) ? t.updateFailure : t.updateBackupFailed;
}

async function updateStatus(invoke: Invoke): Promise<UpdateStatus | null> {
  try {
    return await invoke("update_status", {});
  } catch {
    return null;
  }
}

export interface SectionState {
  // What this copy can do; null until asked (or when the question failed).
  updates: UpdateStatus | null;
  busy: boolean;
  status: string;
  offered: Offered | null;
}

// The updates section of Preferences.
export class UpdatesSection {
  state: SectionState = { updates: null, busy: false, status: "", offered: null };
  private channel: Channel = "stable";
  private serial = 0;
  private listeners = new Set<() => void>();

  constructor(
    private readonly invoke: Invoke,
    private readonly t: () => Messages,
    private readonly before: () => Promise<void>,
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private set(patch: Partial<SectionState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  // Shown, or the effective channel changed.
  async show(channel: Channel): Promise<void> {
    this.channel = channel;
    const mine = ++this.serial;
    this.set({ offered: null, status: "" });
    const updates = await updateStatus(this.invoke);
    if (mine !== this.serial) return;
    this.set({ updates });
    if (!canUpdate(updates)) return;
    try {
      const offered = await this.invoke("update_check", { channel });
      if (mine === this.serial) this.set({ offered });
    } catch {
      // the silent check shows nothing
    }
  }

  hide(): void {
    this.serial++;
  }

  async check(): Promise<void> {
    this.set({ busy: true, status: "" });
    try {
      const updates = await updateStatus(this.invoke);
      this.set({ updates });
      if (!canUpdate(updates)) {
        this.set({ status: noUpdatesText(updates, this.t()) });
        return;
      }
      this.set({ offered: null });
      const offered = await this.invoke("update_check", { channel: this.channel });
      this.set({ offered, status: offered ? this.state.status : this.t().noUpdate });
    } catch (e) {
      this.set({ status: updateFailureText(errorText(e), this.t()) });
    } finally {
      this.set({ busy: false });
    }
  }

  async install(): Promise<void> {
    const offered = this.state.offered;
    if (!offered) return;
    this.set({ busy: true });
    try {
      await this.before();
      await this.invoke("update_install", { channel: this.channel, version: offered.version });
      await this.invoke("restart_app", {});
    } catch (e) {
      const code = errorText(e);
      // Refused before the download when the copy can no longer be
      // replaced (it is asked again): that says who updates it.
      const updates = code === "UPDATE_INSTALL_FAILED" ? await updateStatus(this.invoke) : null;
      if (updates) this.set({ updates });
      const why = updates && !canUpdate(updates) ? noUpdatesText(updates, this.t()) : "";
      this.set({ status: why || updateFailureText(code, this.t()) });
    } finally {
      this.set({ busy: false });
    }
  }

  async backup(): Promise<void> {
    this.set({ busy: true });
    try {
      await this.before();
      const path = await this.invoke("catalog_backup", {});
      this.set({ status: `${this.t().catalogBackupDone}: ${path}` });
    } catch {
      this.set({ status: this.t().error });
    } finally {
      this.set({ busy: false });
    }
  }
}

export const FIRST_CHECK_MS = 1200;
export const CHECK_EVERY_MS = 1_800_000;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

// The background check behind the update notice.
export class UpdateWatch {
  offered: Offered | null = null;
  dismissed: string | null = null;
  private inFlight = false;
  private run = 0;
  private timeout: unknown = null;
  private interval: unknown = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly changed: () => void,
    private readonly timers: Timers = realTimers,
  ) {}

  start(channel: Channel): void {
    this.stop();
    const mine = ++this.run;
    this.dismissed = null;
    this.offered = null;
    this.inFlight = false;
    this.changed();
    this.timeout = this.timers.setTimeout(() => {
      void this.check(channel, mine);
      this.interval = this.timers.setInterval(() => void this.check(channel, mine), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  }

  stop(): void {
    this.run++;
    if (this.timeout !== null) this.timers.clearTimeout(this.timeout);
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    this.timeout = this.interval = null;
  }

  dismiss(): void {
    if (this.offered) this.dismissed = this.offered.version;
    this.offered = null;
    this.changed();
  }

  async check(channel: Channel, mine: number = this.run): Promise<void> {
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      // A copy that cannot install an update is not told of one.
      const updates = await this.invoke("update_status", {});
      if (mine !== this.run || !canUpdate(updates)) return;
      const found = await this.invoke("update_check", { channel });
      if (mine !== this.run) return;
      this.offered = found && found.version !== this.dismissed ? found : null;
      this.changed();
    } catch {
      // silent
    } finally {
      if (mine === this.run) this.inFlight = false;
    }
  }
}
