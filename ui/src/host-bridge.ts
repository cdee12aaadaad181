// HostBridge: the page's only way to the core and to its window.
//
// The host injects a small script interface (`window.__kavro`) into the
// packaged page: `invoke(cmd, args)` answers every call with an envelope
// {ok, value} / {ok: false, error}, and `sink(fn)` receives the host's
// events with their payload already parsed. This module turns envelopes into
// resolve/reject (so a rejection keeps its string or object) and events into
// per-name subscriptions. Commands are typed by name (commands.ts).

import type { ArgsOf, CommandName, ReplyOf } from "./commands";

export type { ArgsOf, CommandName, Commands, Invoke, NoArgs, ReplyOf } from "./commands";

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export type EventSink = (name: string, payload: unknown) => void;

export interface RawHost {
  invoke(cmd: string, args: Record<string, unknown>): Promise<Envelope>;
  sink(fn: EventSink | null): void;
}

export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export interface CloseRequestedEvent {
  // What the host says of the close: {keys: the key presses it handed to
  // the page since the page began to listen}.
  payload: unknown;
  preventDefault(): void;
  isPreventDefault(): boolean;
}

export type PredefinedKind = "Separator" | "CloseWindow" | "Copy" | "Cut" | "Paste" | "Minimize" | "Maximize";
export interface SubmenuEntry {
  text: string;
  items: MenuEntry[];
}
export interface CustomItem {
  id: string;
  text: string;
  accelerator?: string;
  action: () => void;
}
export interface PredefinedItem {
  item: PredefinedKind;
  text?: string;
}
export type MenuEntry = SubmenuEntry | CustomItem | PredefinedItem;

export interface Menu {
  rid: number;
  setAsAppMenu(): Promise<void>;
  close(): Promise<void>;
}

export interface OpenDialogOptions {
  directory: true;
  multiple: false;
  title: string;
  // The folder the chooser opens in, and its buttons in the page's language.
  defaultPath?: string;
  acceptLabel?: string;
  cancelLabel?: string;
}

export interface ConfirmOptions {
  title?: string;
  kind?: "warning" | "info" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

// Events the host itself sends.
export const CLOSE_REQUESTED = "window:close-requested";
export const MENU_CHOSEN = "window:menu";
export const FULLSCREEN_CHANGED = "window:fullscreen";

// Resolves with the value or throws the error value unchanged.
export function settle<T>(envelope: unknown): T {
  if (!envelope || typeof envelope !== "object" || typeof (envelope as Envelope).ok !== "boolean") {
    throw new Error("invalid reply from the host");
  }
  const e = envelope as Envelope;
  if (e.ok) return e.value as T;
  throw e.error;
}

// The asset URL of an absolute file path: every segment encoded on its own,
// so a separator is never sent encoded.
export function assetUrl(path: string): string {
  const p = path.startsWith("/") ? path : `/${path}`;
  return `asset://localhost${p.split("/").map(encodeURIComponent).join("/")}`;
}

// The menu description the host reads: actions stay in the page.
export function describeMenu(items: MenuEntry[], actions: Map<string, () => void>): unknown[] {
  return items.map((entry) => {
    if ("items" in entry) return { text: entry.text, items: describeMenu(entry.items, actions) };
    if ("id" in entry) {
      actions.set(entry.id, entry.action);
      const out: Record<string, unknown> = { id: entry.id, text: entry.text };
      if (entry.accelerator) out.accelerator = entry.accelerator;
      return out;
    }
    return entry.text === undefined ? { item: entry.item } : { item: entry.item, text: entry.text };
  });
}

export class HostBridge {
  private readonly handlers = new Map<string, Map<number, (e: HostEvent<unknown>) => unknown>>();
  private readonly menuActions = new Map<string, () => void>();
  private menuListening: Promise<Unlisten> | null = null;
  private dialogs = 0;

  constructor(private readonly raw: RawHost) {
    raw.sink((name, payload) => this.deliver(name, payload));
  }

  // ---- commands ----

  // The command's reply; rejects with the command's error value. A call
  // from outside the type system without arguments sends `{}`.
  async invoke<K extends CommandName>(cmd: K, args: ArgsOf<K>): Promise<ReplyOf<K>> {
    return settle<ReplyOf<K>>(await this.raw.invoke(cmd, args === undefined ? {} : (args as Record<string, unknown>)));
  }

  // ---- events ----

  async listen<T>(event: string, handler: (e: HostEvent<T>) => unknown): Promise<Unlisten> {
    const id = await this.invoke("plugin:event|listen", { event });
    let forEvent = this.handlers.get(event);
    if (!forEvent) {
      forEvent = new Map();
      this.handlers.set(event, forEvent);
    }
    forEvent.set(id, handler as (e: HostEvent<unknown>) => unknown);
    return async () => {
      if (!this.handlers.get(event)?.delete(id)) return;
      await this.invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  private deliver(name: string, payload: unknown): void {
    const forEvent = this.handlers.get(name);
    if (!forEvent) return;
    for (const [id, handler] of [...forEvent]) {
      try {
        const r = handler({ event: name, id, payload });
        if (r instanceof Promise) r.catch((err) => console.error(`event ${name}:`, err));
      } catch (err) {
        console.error(`event ${name}:`, err);
      }
    }
  }

  // ---- application ----

  version(): Promise<string> {
    return this.invoke("plugin:app|version", {});
  }

  assetUrl(path: string): string {
    return assetUrl(path);
  }

  // ---- the window ----

  // The handler runs for every close request; the window is destroyed
  // afterwards unless it called preventDefault.
  onCloseRequested(handler: (e: CloseRequestedEvent) => void | Promise<void>): Promise<Unlisten> {
    return this.listen(CLOSE_REQUESTED, async (e) => {
      let prevented = false;
      const event: CloseRequestedEvent = {
        payload: e.payload,
        preventDefault: () => {
          prevented = true;
        },
        isPreventDefault: () => prevented,
      };
      await handler(event);
      if (!prevented) await this.invoke("plugin:window|destroy", {});
    });
  }

  close(): Promise<void> {
    return this.invoke("plugin:window|close", {});
  }

  setFullscreen(on: boolean): Promise<void> {
    return this.invoke("plugin:window|set_fullscreen", { value: on });
  }

  // Every change of full screen the window manager reports, the page's own
  // requests and the window manager's included.
  onFullscreenChanged(handler: (on: boolean) => void): Promise<Unlisten> {
    return this.listen<unknown>(FULLSCREEN_CHANGED, (e) => {
      if (typeof e.payload === "boolean") handler(e.payload);
    });
  }

  // The page's theme, kept by the window so that it opens in the page's
  // colour before the page runs.
  setTheme(theme: "light" | "dark"): Promise<void> {
    return this.invoke("plugin:window|set_theme", { theme });
  }

  // ---- the application menu ----

  async createMenu(items: MenuEntry[]): Promise<Menu> {
    const actions = new Map<string, () => void>();
    const description = describeMenu(items, actions);
    if (!this.menuListening) {
      this.menuListening = this.listen<string>(MENU_CHOSEN, (e) => this.menuActions.get(e.payload)?.());
    }
    await this.menuListening;
    const rid = await this.invoke("plugin:menu|new", { items: description });
    for (const [id, action] of actions) this.menuActions.set(id, action);
    return {
      rid,
      setAsAppMenu: () => this.invoke("plugin:menu|set_as_app_menu", { rid }),
      close: () => this.invoke("plugin:resources|close", { rid }),
    };
  }

  // ---- native dialogs ----

  openDialog(options: OpenDialogOptions): Promise<string | null> {
    return this.invoke("plugin:dialog|open", { ...options });
  }

  async confirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
    const answer = await this.invoke("plugin:dialog|message", { message, ...options });
    return answer === (options.okLabel ?? "Ok");
  }

  // Runs a native dialog while the page-wide dialog count is raised; the
  // page's shortcuts and copy/paste handlers stay quiet meanwhile.
  async withNativeDialog<T>(open: () => Promise<T>): Promise<T> {
    this.dialogs += 1;
    try {
      return await open();
    } finally {
      this.dialogs -= 1;
    }
  }

  nativeDialogOpen(): boolean {
    return this.dialogs > 0;
  }
}

declare global {
  interface Window {
    __kavro?: RawHost;
  }
}

// The bridge of the running page; absent outside the host.
export function connect(win: Window = window): HostBridge | null {
  return win.__kavro ? new HostBridge(win.__kavro) : null;
}
