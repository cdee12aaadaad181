import { BRAND_ALT, ICON_URL, logoUrl } from "../brand";
import { Icon } from "../components/Icon";
import type { HostBridge } from "../host-bridge";
import { LanguageSelector } from "../messages/LanguageSelector";
import { ShortcutEditor } from "../components/ShortcutEditor";
import { usePage } from "../shell/context";
import type { ShortcutMap } from "../shortcuts";
import type { Channel } from "../wire";
import { BenchmarkSection, FeedbackSection, UpdatesView } from "./sections";

export const ONBOARDING_KEY = "onboarding-v1";
export const PREVIEW_SCROLL_KEY = "preview-scroll";
export const STARTUP_ANIMATION_KEY = "startupAnimation";

function ThemeSelect({ light, setLight }: { light: boolean; setLight: (on: boolean) => void }) {
  const { t } = usePage();
  return (
    <select aria-label={t.appearance} value={light ? "light" : "dark"} onChange={(e) => setLight((e.target as HTMLSelectElement).value === "light")}>
      <option value="dark">{t.dark}</option>
      <option value="light">{t.light}</option>
    </select>
  );
}

export function AboutDialog({ version, channel, light, onClose }: { version: string; channel: Channel; light: boolean; onClose: () => void }) {
  const { t } = usePage();
  return (
    <div class="modal-backdrop">
      <section class="modal about-modal">
        <h2>
          {t.aboutSorvin}
          <button type="button" aria-label={t.close} title={t.close} onClick={onClose}>
            ×
          </button>
        </h2>
        <img class="about-logo" src={logoUrl(light)} alt={BRAND_ALT} />
        <p>
          {version} · {t.aboutNotice}
        </p>
        <p class="muted">{["LibRaw", "ExifTool", "WebKitGTK", "Preact"].join(" · ")}</p>
        <p>{t.roadmapNotice}</p>
        <FeedbackSection channel={channel} />
      </section>
    </div>
  );
}

export function WelcomeDialog({
  lang,
  setLang,
  light,
  setLight,
  onDone,
}: {
  lang: string;
  setLang: (l: string) => void;
  light: boolean;
  setLight: (on: boolean) => void;
  onDone: () => void;
}) {
  const { t } = usePage();
  return (
    <div class="modal-backdrop onboarding">
      <section class="modal">
        <img class="welcome-icon" src={ICON_URL} alt={BRAND_ALT} />
        <h2>{t.welcomeSorvin}</h2>
        <p>{t.firstRunIntro}</p>
        <div class="settings-row">
          <span>{t.language}</span>
          <LanguageSelector lang={lang} onChange={setLang} label={t.language} />
        </div>
        <div class="settings-row">
          <span>{t.appearance}</span>
          <ThemeSelect light={light} setLight={setLight} />
        </div>
        <button type="button" class="primary" onClick={onDone}>
          {t.welcomeContinue}
        </button>
      </section>
    </div>
  );
}

export interface PreferencesProps {
  bridge: HostBridge | null;
  lang: string;
  setLang: (l: string) => void;
  light: boolean;
  setLight: (on: boolean) => void;
  startupAnimation: boolean;
  setStartupAnimation: (on: boolean) => void;
  wheelZoom: boolean;
  setWheelZoom: (on: boolean) => void;
  before: () => Promise<void>;
  channel: Channel;
  setChannel: (c: Channel) => void;
  bindings: ShortcutMap;
  setBindings: (m: ShortcutMap) => void;
  onAbout: () => void;
  onSelectAll: () => void;
  onInvert: () => void;
  onClose: () => void;
}

export function PreferencesDialog(p: PreferencesProps) {
  const { t } = usePage();
  return (
    <div class="modal-backdrop">
      <section class="modal">
        <h2>
          {t.settings}
          <button type="button" title={t.close} aria-label={t.close} onClick={p.onClose}>
            <Icon name="cross" />
          </button>
        </h2>
        <div class="settings-row">
          <span>{t.appearance}</span>
          <ThemeSelect light={p.light} setLight={p.setLight} />
        </div>
        <div class="settings-row">
          <span>{t.language}</span>
          <LanguageSelector lang={p.lang} onChange={p.setLang} label={t.language} />
        </div>
        <label class="settings-check">
          <input type="checkbox" checked={p.startupAnimation} onChange={(e) => p.setStartupAnimation((e.target as HTMLInputElement).checked)} />
          {t.startupAnimation}
        </label>
        <p>{t.metadataInfo}</p>
        <div class="settings-actions">
          <button type="button" onClick={p.onAbout}>
            {t.aboutSorvin}
          </button>
        </div>
        <UpdatesView before={p.before} channel={p.channel} setChannel={p.setChannel} />
        <BenchmarkSection bridge={p.bridge} />
        <p class="muted">{t.roadmapNotice}</p>
        <ShortcutEditor bindings={p.bindings} onChange={p.setBindings} />
        <p>{t.futureLanguages}</p>
        <label class="settings-check">
          <input type="checkbox" checked={p.wheelZoom} onChange={(e) => p.setWheelZoom((e.target as HTMLInputElement).checked)} />
          {t.previewScrollZoom}
        </label>
        <p class="font-sample" lang="zh-CN">
          {t.fontSample}
        </p>
        <p>{t.shortcuts}</p>
        <p>{t.instructions}</p>
        <p>{t.natural}</p>
        <button type="button" onClick={p.onSelectAll}>
          {t.selectAll}
        </button>
        <button type="button" onClick={p.onInvert}>
          {t.invert}
        </button>
      </section>
    </div>
  );
}
