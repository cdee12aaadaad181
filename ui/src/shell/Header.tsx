import { BRAND_ALT, ICON_URL } from "../brand";
import { Icon } from "../components/Icon";
import { LanguageSelector } from "../messages/LanguageSelector";
import { usePage } from "./context";
import type { Preferences } from "./preferences";

// The title bar of the page: product, version and the page-wide buttons.
export function Header({
  version,
  prefs,
  canSync,
  onSync,
  onOpen,
  onSettings,
  sidebarShown,
  toggleSidebar,
}: {
  version: string;
  prefs: Preferences;
  canSync: boolean;
  onSync: () => void;
  onOpen: () => void;
  onSettings: () => void;
  sidebarShown: boolean;
  toggleSidebar: () => void;
}) {
  const { t } = usePage();
  const sidebarText = sidebarShown ? t.hidePanel : t.showPanel;
  return (
    <header>
      <div class="brand">
        <button
          type="button"
          class={sidebarShown ? "sidebar-toggle chosen" : "sidebar-toggle"}
          title={sidebarText}
          aria-label={sidebarText}
          aria-pressed={sidebarShown}
          onClick={toggleSidebar}
        >
          <Icon name="panelLeft" size={16} />
        </button>
        <img class={prefs.startupAnimation ? "brand-icon intro-motion" : "brand-icon"} src={ICON_URL} alt={BRAND_ALT} />
        <h1 id="product">
          KAVRO <em>Sorvin</em>
        </h1>
        {version ? (
          <span class="badge" id="version">{version}</span>
        ) : (
          <span class="badge">—</span>
        )}
      </div>
      <div class="header-actions">
        <button type="button" disabled={!canSync} onClick={onSync}>
          {t.metadataSync}
        </button>
        <button type="button" class="primary" onClick={onOpen}>
          <Icon name="folderOpen" /> {t.open}
        </button>
        <button type="button" title={t.theme} aria-label={t.theme} onClick={() => prefs.setLight((v) => !v)}>
          <Icon name={prefs.light ? "moon" : "sun"} size={16} />
        </button>
        <LanguageSelector lang={prefs.lang} onChange={prefs.setLang} label={t.language} />
        <button type="button" title={t.settings} aria-label={t.settings} onClick={onSettings}>
          <Icon name="sliders" size={16} />
        </button>
      </div>
    </header>
  );
}
