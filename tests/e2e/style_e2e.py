#!/usr/bin/env python3
"""End-to-end test of the page's look in the real window (build/kavro-sorvin
under Xvfb, driven by WebKitWebDriver).

    xvfb-run -a -s "-screen 0 1600x1000x24" python3 tests/e2e/style_e2e.py --app build/kavro-sorvin --out build

Walks the main states (welcome, empty, contact sheet, error banner, Preview
(also in a narrow window), Preferences,
About, folder form, metadata and hand-off dialogs) in the dark theme in English and in the
light theme in Romanian; checks the root colours of each theme and of the
Preview overlay, the contrast of every visible primary button and dialog
action, the brand images, the keyboard focus outline, the sidebar's resizing
and the fit of the Romanian toolbar; saves a screenshot of every state under
OUT/screenshots. With --fit-screen WxH it only checks that the window opens
within a screen of that size; with --small WxH it walks the main states on
a small screen; with --scale N (GDK_SCALE) it checks that the Preview draws
a photo with one photo pixel per device pixel. Prints "N passed, M failed".
"""
import argparse
import base64
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import (Checks, Driver, SCALED_PHOTO, Session, WebDriverError, check_device_pixels,  # noqa: E402
                        close_run, make_photo, make_png, preview_drawn, press_keys, private_home, wait_for)

WINDOW = (1440, 920)
ICON = "/assets/icon-128-CN9LXJXk.png"
LOGO = {"dark": "/assets/logo-dark-BQPCqqmv.png", "light": "/assets/logo-light-DKtro18c.png"}
ALT = "KAVRO Sorvin"

# The root colours of each theme and the Preview overlay's own palette.
THEMES = {
    "dark": {"--bg": "#17191c", "--panel": "#1c1e22", "--line": "#2c2f34", "--text": "#d9dce1",
             "--muted": "#838991", "--hover": "#2b3036", "--accent": "#a2ef71", "--on-accent": "#12220a",
             "--input": "#22252a", "color": "#d9dce1", "background-color": "#111315"},
    "light": {"--bg": "#f7f8fa", "--panel": "#eceef1", "--line": "#d3d7dc", "--text": "#25292e",
              "--muted": "#737981", "--hover": "#e0e3e8", "--accent": "#237033", "--on-accent": "#fff",
              "--input": "#fff", "color": "#25292e", "background-color": "#f2f3f5"},
}
PREVIEW = {"--bg": "#17191c", "--panel": "#1c1e22", "--line": "#33373a", "--text": "#e5e7eb", "--muted": "#a2a9b1",
           "--hover": "#2b3036", "--accent": "#a2ef71", "--input": "#22252a", "color": "#d9dce1",
           "background-color": "#101113"}

# Page helpers: colours as [r, g, b], the background actually behind an
# element (translucent layers blended down to the first opaque one) and the
# contrast ratio of its text.
HELPERS = r"""
const rgb = (text) => {
  const probe = document.createElement('i');
  probe.style.color = text;
  document.body.appendChild(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return parse(c);
};
const parse = (c) => {
  const p = c.match(/[\d.]+/g).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const behind = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let base = [255, 255, 255];
  if (layers.length && layers[layers.length - 1][3] >= 1) base = layers.pop().slice(0, 3);
  for (const l of layers.reverse()) base = base.map((v, i) => l[i] * l[3] + v * (1 - l[3]));
  return base;
};
const luminance = (c) => {
  const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (el) => {
  const bg = behind(el);
  const t = parse(getComputedStyle(el).color);
  const fg = t.slice(0, 3).map((v, i) => v * t[3] + bg[i] * (1 - t[3]));
  const [a, b] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
  return Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100;
};
const visible = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const frames = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
const until = async (test, ms = 8000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) { const v = test(); if (v) return v; await new Promise((r) => setTimeout(r, 40)); }
  return test();
};
"""


def hex_rgb(text):
    h = text.lstrip("#")
    if len(h) == 3:
        h = "".join(c * 2 for c in h)
    return [int(h[i:i + 2], 16) for i in (0, 2, 4)]


class Tour:
    def __init__(self, session, checks, shots):
        self.s = session
        self.c = checks
        self.shots = shots

    def js(self, body, *args):
        r = self.s.run(HELPERS + body, *args)
        if not r.get("ok"):
            raise RuntimeError(f"page script failed: {r}")
        return r["value"]

    def look(self, body, *args):
        """A script that only reads the page. The driver rarely loses such a
        result under load ("Could not parse script result"); reading again
        is harmless, so it is asked once more."""
        try:
            return self.js(body, *args)
        except WebDriverError as e:
            if "Could not parse script result" not in str(e):
                raise
            time.sleep(0.5)
            return self.js(body, *args)

    def shot(self, name):
        self.js("await frames(); await new Promise(r => setTimeout(r, 120));")
        data = base64.b64decode(self.s.call("GET", "/screenshot"))
        with open(os.path.join(self.shots, name + ".png"), "wb") as f:
            f.write(data)

    def colours(self, name, selector, want):
        got = self.look("""
            const el = document.querySelector(args[0]);
            const cs = getComputedStyle(el);
            const out = {};
            for (const k of args[1]) out[k] = k.startsWith('--') ? rgb(cs.getPropertyValue(k).trim()).slice(0, 3)
                                                                 : parse(cs.getPropertyValue(k)).slice(0, 3);
            return out;""", selector, list(want))
        bad = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != hex_rgb(v)}
        self.c.check(name, not bad, bad)

    def primaries(self, name, scope="document", required=True):
        rows = self.look(f"""
            return [...{scope}.querySelectorAll('button.primary')].filter(visible)
              .map(b => ({{text: b.textContent.trim(), ratio: contrast(b)}}));""")
        low = [r for r in rows if r["ratio"] < 4.5]
        self.c.check(f"{name}: primary buttons readable (>= 4.5:1)", (rows or not required) and not low, rows)

    def loaded_image(self, selector):
        """Waits for a loaded image at `selector`, polling with short page
        scripts: on a loaded machine a slow page must not run into the
        driver's script time-out."""
        deadline = time.monotonic() + 45
        while True:
            r = self.look("""
                const img = document.querySelector(args[0]);
                if (!img) return null;
                await until(() => img.complete && img.naturalWidth > 0, 2000);
                return {src: new URL(img.src).pathname, alt: img.alt, width: img.naturalWidth};""", selector)
            if (r and r["width"] > 0) or time.monotonic() > deadline:
                return r
            time.sleep(0.1)

    def image(self, name, selector, src):
        r = self.loaded_image(selector)
        self.c.check(name, r is not None and r["src"] == src and r["alt"] == ALT and r["width"] > 0, r)

    def theme(self, theme, lang, photos):
        """Resets the page to a first start in `theme` and `lang`, then walks its states."""
        t = f"{theme}-{lang}"
        reset = """
            // A workspace save still waiting (150 ms after the page's last
            // change) would bring the open folders back after the clear. Timers
            // run in order: one set later for longer runs after it.
            await new Promise(r => setTimeout(r, 500));
            localStorage.clear();
            localStorage.setItem('theme', args[0]);
            localStorage.setItem('lang', args[1]);
            // After this script has answered: a reload while the answer is on
            // its way loses it.
            window.__reloading = true;
            setTimeout(() => location.reload(), 50);"""
        self.js(reset, theme, lang)
        # Until the new page answers in the wanted theme and language, with
        # no folder brought back: a script that the navigation cuts short is
        # asked again, and a page that came back otherwise is reset again.
        deadline = time.monotonic() + 30
        while True:
            time.sleep(0.25)
            try:
                state = self.js("""
                    if (window.__reloading || !window.__kavroTest
                        || !document.querySelector('.onboarding button.primary')) return 'waiting';
                    const folders = JSON.parse(localStorage.getItem('workspace-v1') || '{}').paths || [];
                    return localStorage.getItem('theme') === args[0] && document.documentElement.lang === args[1]
                        && folders.length === 0 ? 'ready' : 'other';""", theme, lang)
                if state == "ready":
                    break
                if state == "other":
                    self.js(reset, theme, lang)
            except Exception:  # noqa: BLE001 - the page was unloading
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"{t}: the page did not come back after reloading")
        self.colours(f"{t}: root colours", ":root", THEMES[theme])
        r = self.js("""
            const root = getComputedStyle(document.documentElement);
            return {size: root.fontSize, font: getComputedStyle(document.body).fontFamily, lang: document.documentElement.lang};""")
        self.c.check(f"{t}: 12 px root type in the page's font stack, language attribute",
                     r["size"] == "12px" and r["font"].startswith("-apple-system") and "Noto Sans" in r["font"]
                     and r["lang"] == lang, r)

        # Welcome, over the empty state.
        self.image(f"{t}: header brand icon", "header img.brand-icon", ICON)
        self.image(f"{t}: welcome icon", ".onboarding img.welcome-icon", ICON)
        self.primaries(f"{t}: welcome", "document.querySelector('.onboarding')")
        self.shot(f"welcome-{t}")
        self.js("document.querySelector('.onboarding button.primary').click(); await frames();")

        # Empty state.
        self.image(f"{t}: empty-state logo of the theme", ".empty img.empty-logo", LOGO[theme])
        self.primaries(f"{t}: empty state")
        r = self.look("""
            const row = document.querySelector('nav.tabs');
            const add = row && row.lastElementChild;
            return row && {tabs: row.querySelectorAll('.tab').length, title: add.title, plus: !!add.querySelector('svg'),
                           height: row.getBoundingClientRect().height};""")
        want = {"en-US": "Open folder", "ro-RO": "Deschide folder"}[lang]
        self.c.check(f"{t}: the tab row shows with no folder open, ending in its open-folder button",
                     r == {"tabs": 0, "title": want, "plus": True, "height": 38}, r)
        self.shot(f"empty-{t}")

        # Keyboard focus: a 2 px accent outline on buttons, none on cards.
        self.s.call("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": "\ue004"}, {"type": "keyUp", "value": "\ue004"}]}]})
        self.s.call("DELETE", "/actions")
        r = self.js("""
            const el = document.activeElement, cs = getComputedStyle(el);
            return {tag: el.tagName, visible: el.matches(':focus-visible'), style: cs.outlineStyle,
                    width: cs.outlineWidth, offset: cs.outlineOffset, colour: parse(cs.outlineColor).slice(0, 3),
                    accent: rgb(getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()).slice(0, 3)};""")
        self.c.check(f"{t}: keyboard focus draws a 2 px accent outline",
                     r["tag"] in ("BUTTON", "SELECT") and r["visible"] and r["style"] == "solid"
                     and r["width"] == "2px" and r["offset"] == "1px" and r["colour"] == r["accent"], r)

        # Contact sheet.
        r = self.js("""
            await window.__kavroTest.openFolder(args[0]);
            const cards = await until(() => {
              const imgs = [...document.querySelectorAll('.card .image-frame img')];
              return imgs.length >= 3 && imgs.every(i => i.complete && i.naturalWidth > 0) ? imgs.length : 0;
            }, 20000);
            const sel = document.querySelector('.card.selected'), other = document.querySelector('.card:not(.selected)');
            sel.focus();
            return {cards, selected: {border: parse(getComputedStyle(sel).borderTopColor).slice(0, 3),
                                      background: parse(getComputedStyle(sel).backgroundColor).slice(0, 3),
                                      outline: getComputedStyle(sel).outlineStyle},
                    other: parse(getComputedStyle(other).borderTopColor)};""", photos)
        want_border = hex_rgb("#a2ef71") if theme == "dark" else hex_rgb("#237033")
        want_bg = hex_rgb("#1c1e22") if theme == "dark" else hex_rgb("#dcefd9")
        self.c.check(f"{t}: contact sheet with the selected card's look",
                     r["cards"] >= 3 and r["selected"]["border"] == want_border and r["selected"]["background"] == want_bg
                     and r["selected"]["outline"] == "none", r)
        self.primaries(f"{t}: contact sheet")
        self.shot(f"contact-{t}")
        r = self.js("""
            const cards = [...document.querySelectorAll('.card')];
            cards[1].dispatchEvent(new MouseEvent('click', {bubbles: true, shiftKey: true}));
            cards[2].dispatchEvent(new MouseEvent('click', {bubbles: true, shiftKey: true}));
            const note = await until(() => document.querySelector('.inspector-selection'));
            return note && {text: note.textContent, tabs: document.querySelectorAll('nav.tabs .tab').length,
                            last: document.querySelector('nav.tabs').lastElementChild.className};""")
        want = {"en-US": "3 photos selected", "ro-RO": "3 fotografii în selecție"}[lang]
        self.c.check(f"{t}: three photos selected, the Information panel says so; the tab row ends in its open button",
                     r == {"text": want, "tabs": 1, "last": "tab-add"}, r)
        self.shot(f"selection-{t}")

        # The error banner, in the theme's colours.
        r = self.js("""
            await window.__kavroTest.openFolder(args[0] + '/missing');
            const banner = await until(() => document.querySelector('.error'));
            const cs = getComputedStyle(banner);
            return {background: parse(cs.backgroundColor).slice(0, 3), text: parse(cs.color).slice(0, 3)};""", photos)
        want = ("#462d2c", "#f0c0b6") if theme == "dark" else ("#fbe6df", "#832c1b")
        self.c.check(f"{t}: error banner colours", r == {"background": hex_rgb(want[0]), "text": hex_rgb(want[1])}, r)
        self.shot(f"error-{t}")
        self.js("document.querySelector('.error button').click(); await until(() => !document.querySelector('.error'));")

        # Preview, always dark.
        self.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', bubbles: true}));")
        self.loaded_image(".preview-pro .zoom-viewport img")
        self.colours(f"{t}: Preview palette", ".preview-pro",
                     {**PREVIEW, "--on-accent": THEMES[theme]["--on-accent"]})
        self.shot(f"preview-{t}")
        if theme == "dark":
            self.narrow()
        self.js("""
            window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: true}));
            await until(() => !document.querySelector('.preview-pro'));""")

        # Preferences and About.
        self.js("document.querySelector('.header-actions button:last-child').click(); await until(() => document.querySelector('.modal'));")
        self.shot(f"preferences-{t}")
        self.js("""
            document.querySelector('.modal .settings-actions button').click();
            await until(() => document.querySelector('.about-modal'));""")
        self.image(f"{t}: About logo of the theme", ".about-modal img.about-logo", LOGO[theme])
        self.shot(f"about-{t}")
        self.js("document.querySelector('.about-modal h2 button').click(); await until(() => !document.querySelector('.modal'));")

        # The folder form from the navigator's context menu.
        r = self.js("""
            const row = document.querySelector('.tree-row');
            const box = row.getBoundingClientRect();
            row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,
                                                            clientX: box.left + 40, clientY: box.top + 10}));
            const item = await until(() => {
              const items = [...document.querySelectorAll('.file-context button')];
              return items.length > 3 && !items[2].disabled ? items[2] : null;
            });
            if (!item) return false;
            item.click();
            return !!(await until(() => document.querySelector('form.modal')));""")
        self.c.check(f"{t}: folder form opens", r is True, r)
        if r:
            self.primaries(f"{t}: folder form", "document.querySelector('form.modal')")
            self.shot(f"folder-form-{t}")
            self.js("document.querySelector('form.modal button[type=button]').click(); await until(() => !document.querySelector('form.modal'));")

        # The metadata dialog.
        self.js("document.querySelector('.header-actions button').click(); await until(() => document.querySelector('.metadata-modal'));")
        self.shot(f"metadata-{t}")
        self.js("document.querySelector('.metadata-modal h2 button').click(); await until(() => !document.querySelector('.metadata-modal'));")

        # The hand-off dialog for the selection, with a target's plan.
        r = self.js("""
            document.querySelector('.workflow-menu > summary').click();
            const item = await until(() => document.querySelector('.workflow-menu-panel button:not(:disabled)'));
            item.click();
            const target = await until(() => document.querySelector('.workflow-modal [data-target]:not(:disabled)'));
            target.click();
            return !!(await until(() => document.querySelector('.workflow-plan, .workflow-modal p[role=alert]'), 15000));""")
        self.c.check(f"{t}: hand-off dialog shows a plan", r is True, r)
        self.primaries(f"{t}: hand-off dialog", "document.querySelector('.workflow-modal')", required=False)
        self.shot(f"handoff-{t}")
        self.js("document.querySelector('.workflow-close').click(); await until(() => !document.querySelector('.workflow-modal'));")

    def narrow(self):
        """At 1100 px and less the Preview drops its origin text and narrows its filmstrip."""
        self.s.call("POST", "/window/rect", {"width": 1000, "height": 720})
        r = self.js("""
            await until(() => window.innerWidth <= 1100);
            await frames();
            const origin = document.querySelector('.preview-origin');
            return {width: window.innerWidth, origin: origin ? getComputedStyle(origin).display : 'none',
                    film: document.querySelector('.filmstrip').getBoundingClientRect().width};""")
        self.c.check("narrow window: Preview without origin text, 120 px filmstrip",
                     r["width"] <= 1100 and r["origin"] == "none" and r["film"] == 120, r)
        self.shot("preview-narrow-dark-en-US")
        self.s.call("POST", "/window/rect", {"width": WINDOW[0], "height": WINDOW[1]})
        self.js("await until(() => window.innerWidth === 1440);")

    def sidebar(self):
        """Dragging the sidebar's edge: 170..440 px, and the width stays."""
        def drag(dx):
            box = self.js("const r = document.querySelector('.sidebar-resizer').getBoundingClientRect();"
                          "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
            x, y = box
            self.s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                          "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerMove", "duration": 150, "origin": "viewport", "x": max(1, x + dx), "y": y},
                {"type": "pointerUp", "button": 0}]}]})
            self.s.call("DELETE", "/actions")
            return self.js("await frames(); return document.querySelector('.sidebar').getBoundingClientRect().width;")

        start = self.js("return document.querySelector('.sidebar').getBoundingClientRect().width;")
        widths = [start, drag(100), drag(400), drag(-600)]
        kept = drag(80)
        self.js("""
            const theme = document.querySelector('.header-actions button[title]');
            theme.click(); await frames(); theme.click(); await frames();
            await window.__kavroTest.openFolder(args[0]); await frames();""", self.photos)
        after = self.js("return document.querySelector('.sidebar').getBoundingClientRect().width;")
        self.c.check("sidebar edge drags between 170 and 440 px and keeps its width",
                     widths == [242, 342, 440, 170] and kept == 250 and after == 250, (widths, kept, after))

    def romanian_fit(self):
        r = self.js("""
            const fits = (el, text) => {
              const cs = getComputedStyle(el);
              const ctx = document.createElement('canvas').getContext('2d');
              ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
              const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
              return {need: Math.ceil(ctx.measureText(text).width), room};
            };
            const search = document.querySelector('.search input');
            const sort = document.querySelector('.toolbar select:last-of-type');
            const names = [...document.querySelectorAll('.tree-name')].map(b => b.textContent.trim());
            return {width: window.innerWidth, search: fits(search, search.placeholder),
                    sort: [...sort.options].map(o => fits(sort, o.textContent)),
                    root: names.includes('Sistem de fișiere') && !names.includes('File System')};""")
        ok = (r["width"] == WINDOW[0] and r["search"]["need"] <= r["search"]["room"]
              and all(o["need"] <= o["room"] for o in r["sort"]) and r["root"])
        self.c.check("Romanian: search placeholder and sort control fit at the default width; drive named", ok, r)


# The controls of a region that are drawn but cut off by the window's edge
# or covered by another element (the point at their centre belongs to
# something else).
HIDDEN = r"""
const hidden = (selectors) => {
  const out = [];
  for (const sel of selectors) {
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      const folded = el.closest('details:not([open])');
      if (folded && !el.closest('summary')) continue;  // inside a closed menu
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const top = document.elementFromPoint(x, y);
      const inside = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
      if (!inside || !top || !(el === top || el.contains(top) || top.contains(el) && top.tagName === 'LABEL'))
        out.push(`${sel}: ${(el.textContent || el.title || el.getAttribute('aria-label') || el.tagName).trim().slice(0, 40)}`);
    }
  }
  return out;
};
"""
MAIN_CONTROLS = ["header button", "header select", "nav.tabs button", ".folder-bar button", ".folder-bar h2",
                 ".toolbar button", ".toolbar select", ".toolbar input", ".toolbar label", ".selection-statistics button",
                 ".selection-statistics label", ".transfer-tools button", ".transfer-tools label", "footer > *"]
PREVIEW_CONTROLS = [".preview-bar button", ".preview-bottom button", ".preview-bottom label", ".preview-arrow"]


def small_screen(tour, c, size):
    """At `size` (800 x 600): every control of the window's head and of the
    Preview shows whole and uncovered, the contact sheet keeps at least a
    row of cards, and both side panels fold away and open over the sheet;
    in both themes and languages, with screenshots."""
    s = tour.s
    rect = s.call("GET", "/window/rect")
    c.check(f"window fits a {size[0]} x {size[1]} screen", 0 < rect["width"] <= size[0] and 0 < rect["height"] <= size[1], rect)
    for theme, lang in (("dark", "en-US"), ("light", "ro-RO")):
        t = f"small-{theme}-{lang}"
        tour.js("""
            await new Promise(r => setTimeout(r, 500));
            localStorage.clear(); localStorage.setItem('theme', args[0]); localStorage.setItem('lang', args[1]);
            localStorage.setItem('onboarding-v1', 'done');
            window.__reloading = true; setTimeout(() => location.reload(), 50);""", theme, lang)
        deadline = time.monotonic() + 30
        while True:
            time.sleep(0.25)
            try:
                if tour.js("return !window.__reloading && !!window.__kavroTest && document.documentElement.lang === args[0];", lang):
                    break
            except Exception:  # noqa: BLE001 - the page was unloading
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"{t}: the page did not come back after reloading")
        r = tour.js(HIDDEN + """
            await window.__kavroTest.openFolder(args[0]);
            await until(() => document.querySelectorAll('.card .image-frame img').length >= 3, 20000);
            await frames();
            const sheet = document.querySelector('.contact').getBoundingClientRect();
            const card = document.querySelector('.card').getBoundingClientRect();
            return {width: innerWidth, hidden: hidden(args[1]), sheet: Math.round(sheet.height), card: Math.round(card.height),
                    panels: [!!document.querySelector('.sidebar'), !!document.querySelector('.inspector')]};""",
                    tour.photos, MAIN_CONTROLS)
        c.check(f"{t}: the head shows every control whole, the sheet at least a row of cards, both panels folded",
                r["width"] <= size[0] and not r["hidden"] and r["sheet"] >= r["card"] + 14 and r["panels"] == [False, False], r)
        tour.shot(f"{t}-contact")
        r = tour.js("""
            const width = () => document.querySelector('.contact').getBoundingClientRect().width;
            const before = width();
            document.querySelector('.sidebar-toggle').click();
            const side = await until(() => document.querySelector('.sidebar'));
            await frames();
            const s = side.getBoundingClientRect(), over = width() === before && s.left === 0;
            document.querySelector('.sidebar-toggle').click();
            await until(() => !document.querySelector('.sidebar'));
            document.querySelector('.folder-bar button:last-child').click();
            const info = await until(() => document.querySelector('.inspector'));
            await frames();
            const i = info.getBoundingClientRect();
            return {sidebar: over, inspector: width() === before && Math.round(i.right) === innerWidth};""")
        c.check(f"{t}: the sidebar and the Information panel open over the sheet", r == {"sidebar": True, "inspector": True}, r)
        tour.shot(f"{t}-information")
        tour.js("document.querySelector('.inspector-head button').click(); await until(() => !document.querySelector('.inspector'));")
        tour.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', bubbles: true}));")
        tour.loaded_image(".preview-pro .zoom-viewport img")
        r = tour.js(HIDDEN + "await frames(); return hidden(args[0]);", PREVIEW_CONTROLS)
        c.check(f"{t}: Preview shows every control of its bars whole", r == [], r)
        tour.shot(f"{t}-preview")
        tour.js("""
            window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: true}));
            await until(() => !document.querySelector('.preview-pro'));""")
        tour.js("document.querySelector('.header-actions button:last-child').click(); await until(() => document.querySelector('.modal'));")
        r = tour.js("""
            const m = document.querySelector('.modal').getBoundingClientRect();
            return m.top >= 0 && m.bottom <= innerHeight && m.left >= 0 && m.right <= innerWidth;""")
        c.check(f"{t}: Preferences fit the window", r is True, r)
        tour.shot(f"{t}-preferences")
        tour.js("document.querySelector('.modal h2 button').click(); await until(() => !document.querySelector('.modal'));")


def scaled_screen(session, c, home, scale):
    """The Preview of a wide photo on a screen scaled by GDK_SCALE: fitted
    and at "100%", drawn with a photo pixel per device pixel."""
    dpr = wait_for(lambda: session.sync("return window.__kavroTest ? devicePixelRatio : 0;"), 30)
    c.check(f"the page is told the scale of {scale}", dpr == scale, dpr)
    folder = os.path.join(home, "scaled")
    os.makedirs(folder)
    photo = os.path.join(folder, "panorama.png")
    with open(photo, "wb") as f:
        f.write(make_photo(*SCALED_PHOTO, 3))
    session.open_folder(folder)
    card = f".card[data-path='{photo}']"
    wait_for(lambda: session.sync("return !!document.querySelector(arguments[0]);", card), 60, 0.1)
    session.run("document.querySelector('.onboarding button.primary')?.click();")
    session.click(card)
    press_keys(session, " ")
    fit = preview_drawn(session, "Fit")
    press_keys(session, "z")
    actual = preview_drawn(session, "100%")
    check_device_pixels(c, fit, actual, f"at {scale * 100} %")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--fit-screen", help="WxH: only check that the window fits a screen of this size")
    ap.add_argument("--small", help="WxH: the window on a small screen of this size")
    ap.add_argument("--scale", type=int, help="N: the window at GDK_SCALE=N, the Preview's photo pixels")
    opts = ap.parse_args()
    app = os.path.abspath(opts.app)
    out = os.path.abspath(opts.out)
    shots = os.path.join(out, "screenshots")
    os.makedirs(shots, exist_ok=True)

    home = private_home("kavro-style-", 170)["HOME"]
    if opts.scale:
        os.environ["GDK_SCALE"] = str(opts.scale)
    photos = os.path.join(home, "Shoot 2024-06 Wedding")
    os.makedirs(photos)
    tones = [(186, 120, 80), (60, 110, 160), (90, 150, 90), (200, 190, 170), (40, 40, 48), (150, 80, 130)]
    for i, rgb in enumerate(tones):
        with open(os.path.join(photos, f"DSC_{4810 + i}.png"), "wb") as f:
            f.write(make_png(600 if i % 3 else 400, 400 if i % 3 else 600, rgb))
    with open(os.path.join(photos, "DSC_4816.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n not a picture")  # shows the card of an unavailable image

    c = Checks()
    driver = session = None
    try:
        driver = Driver(os.path.join(out, "e2e-style-webdriver.log"))
        session = Session(driver, app)
        rect = session.call("GET", "/window/rect")
        if opts.scale:
            scaled_screen(session, c, home, opts.scale)
        elif opts.small:
            tour = Tour(session, c, shots)
            tour.photos = photos
            tour.js("await until(() => window.__kavroTest && document.getElementById('version'), 15000);")
            small_screen(tour, c, tuple(int(v) for v in opts.small.split("x")))
        elif opts.fit_screen:
            w, h = (int(v) for v in opts.fit_screen.split("x"))
            # With room left for the desktop's panels and the title bar.
            c.check(f"window fits a {w} x {h} screen with a margin",
                    0 < rect["width"] <= w - 48 and 0 < rect["height"] <= h - 48, rect)
        else:
            c.check("window opens at 1440 x 920", (rect["width"], rect["height"]) == WINDOW, rect)
            tour = Tour(session, c, shots)
            tour.photos = photos
            tour.js("await until(() => window.__kavroTest && document.getElementById('version'), 15000);")
            # A favourite and a few classifications, so that every kind of mark shows.
            marks = [{"path": os.path.join(photos, n), "rating": r, "label": lab, "pick": p}
                     for n, r, lab, p in [("DSC_4811.png", 4, "red", 1), ("DSC_4812.png", 2, "blue", -1),
                                          ("DSC_4813.png", 5, "green", 1)]]
            session.run("""
                await bridge.invoke('favorite', {path: args[0], add: true});
                await bridge.invoke('save_marks', {marks: args[1]});""", photos, marks)
            tour.theme("dark", "en-US", photos)
            tour.sidebar()
            tour.theme("light", "ro-RO", photos)
            tour.romanian_fit()
    except Exception:  # noqa: BLE001 - any failure is one failed check with its trace
        traceback.print_exc()
        c.check("test ran to the end", False)
    finally:
        close_run(session, driver, home)
    return c.summary()


if __name__ == "__main__":
    sys.exit(main())
