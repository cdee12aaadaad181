import { OpenInDialog } from "../handoff/OpenInDialog";
import type { HostBridge } from "../host-bridge";
import type { MarksStore } from "../marks/store";
import { MetadataDialog } from "../metadata-sync/MetadataDialog";
import { AboutDialog, PreferencesDialog, WelcomeDialog } from "../settings/dialogs";
import type { LayoutProgress } from "../wire";
import type { Dialogs } from "./dialogs";
import type { Preferences } from "./preferences";
import { usePage } from "./context";
import type { Sheet } from "./sheet";

// The page's own dialogs; each shows while its flag in `dialogs` is set.
export function DialogLayer({
  dialogs,
  prefs,
  bridge,
  store,
  sheet,
  selection,
  version,
  onImported,
}: {
  dialogs: Dialogs;
  prefs: Preferences;
  bridge: HostBridge | null;
  store: MarksStore;
  sheet: Sheet;
  selection: ReadonlySet<string>;
  version: string;
  onImported: () => void; // metadata was read into the catalogue
}) {
  const { t } = usePage();
  return (
    <>
      <OpenInDialog
        dialog={dialogs.handoff}
        host={{
          chooseFolder: async (title) =>
            bridge ? bridge.withNativeDialog(() => bridge.openDialog({ directory: true, multiple: false, title, acceptLabel: t.chooseFolder, cancelLabel: t.cancel })) : null,
          listenProgress: (handler) => {
            const off = bridge?.listen<LayoutProgress>("layout-progress", (e) => handler(e.payload));
            return () => void off?.then((unlisten) => unlisten()).catch(() => {});
          },
        }}
      />
      {dialogs.metaOpen ? (
        <MetadataDialog
          paths={[...selection]}
          before={() => store.settled()}
          onClose={() => dialogs.setMetaOpen(false)}
          onImport={(mark) => {
            store.acceptMetadata(mark);
            onImported();
          }}
        />
      ) : null}
      {dialogs.prefsOpen ? (
        <PreferencesDialog
          bridge={bridge}
          lang={prefs.lang}
          setLang={prefs.setLang}
          light={prefs.light}
          setLight={prefs.setLight}
          startupAnimation={prefs.startupAnimation}
          setStartupAnimation={prefs.setStartupAnimation}
          wheelZoom={prefs.wheelZoom}
          setWheelZoom={prefs.setWheelZoom}
          before={() => store.settled()}
          channel={prefs.channel}
          setChannel={prefs.chooseChannel}
          bindings={prefs.bindings}
          setBindings={prefs.setBindings}
          onAbout={() => {
            dialogs.setPrefsOpen(false);
            dialogs.setAboutOpen(true);
          }}
          onSelectAll={() => {
            sheet.selectAll();
            dialogs.setPrefsOpen(false);
          }}
          onInvert={() => {
            sheet.invert();
            dialogs.setPrefsOpen(false);
          }}
          onClose={() => dialogs.setPrefsOpen(false)}
        />
      ) : null}
      {dialogs.aboutOpen ? <AboutDialog version={version} channel={prefs.channel} light={prefs.light} onClose={() => dialogs.setAboutOpen(false)} /> : null}
      {dialogs.welcomeOpen ? (
        <WelcomeDialog lang={prefs.lang} setLang={prefs.setLang} light={prefs.light} setLight={prefs.setLight} onDone={dialogs.finishWelcome} />
      ) : null}
    </>
  );
}
