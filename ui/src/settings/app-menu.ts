// The native application menu, built from the active language's texts.

import type { Menu, MenuEntry } from "../host-bridge";
import type { Messages } from "../messages";

export interface MenuActions {
  preferences(): void;
  quit(): void;
  open(): void;
  undo(): void;
  selectAll(): void;
  fullscreen(): void;
  about(): void;
}

export function menuEntries(t: Messages, a: MenuActions): MenuEntry[] {
  return [
    {
      text: "KAVRO Sorvin",
      items: [
        { id: "settings", text: t.settings, accelerator: "CmdOrCtrl+,", action: () => a.preferences() },
        { item: "Separator" },
        { id: "quit", text: t.quit, accelerator: "CmdOrCtrl+Q", action: () => a.quit() },
      ],
    },
    {
      text: t.file,
      items: [
        { id: "open", text: t.open, accelerator: "CmdOrCtrl+O", action: () => a.open() },
        { item: "CloseWindow", text: t.close },
      ],
    },
    {
      text: t.edit,
      items: [
        { id: "undo-marks", text: t.undo, action: () => a.undo() },
        { id: "select-photos", text: t.selectAll, action: () => a.selectAll() },
        { item: "Separator" },
        { item: "Copy", text: t.copy },
        { item: "Cut", text: t.cut },
        { item: "Paste", text: t.paste },
      ],
    },
    { text: t.view, items: [{ id: "fullscreen", text: t.full, action: () => a.fullscreen() }] },
    {
      text: t.window,
      items: [
        { item: "Minimize", text: t.minimize },
        { item: "Maximize", text: t.maximize },
      ],
    },
    { text: t.help, items: [{ id: "about", text: t.about, action: () => a.about() }] },
  ];
}

export interface MenuHost {
  createMenu(items: MenuEntry[]): Promise<Menu>;
}

// One application menu at a time: a new build releases the earlier one, and
// a build overtaken before it finished is released instead of being shown.
export class AppMenu {
  private current: Promise<Menu | null> | null = null;
  private serial = 0;

  constructor(
    private readonly host: MenuHost,
    private readonly onError: (e: unknown) => void,
  ) {}

  build(items: MenuEntry[]): Promise<void> {
    void this.release();
    const mine = ++this.serial;
    const made = this.host.createMenu(items).then(
      async (menu) => {
        if (mine !== this.serial) {
          void menu.close().catch(() => {});
          return null;
        }
        try {
          await menu.setAsAppMenu();
        } catch (e) {
          this.onError(e);
        }
        return menu;
      },
      (e) => {
        this.onError(e);
        return null;
      },
    );
    this.current = made;
    return made.then(() => {});
  }

  // Releases the menu of the latest build (when the page goes away).
  release(): Promise<void> {
    const earlier = this.current;
    this.current = null;
    this.serial++;
    if (!earlier) return Promise.resolve();
    return earlier.then((menu) => menu?.close().catch(() => {}));
  }
}
