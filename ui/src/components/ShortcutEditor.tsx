import { Fragment } from "preact";
import { useState } from "preact/hooks";

import { textFor } from "../messages";
import { usePage } from "../shell/context";
import { ACTIONS, DEFAULT_SHORTCUTS, captureKey, type ShortcutMap } from "../shortcuts";

// The Preferences list where each shortcut action is rebound.
export function ShortcutEditor({ bindings, onChange }: { bindings: ShortcutMap; onChange: (map: ShortcutMap) => void }) {
  const { t } = usePage();
  const [capturing, setCapturing] = useState<string | null>(null);
  const [conflict, setConflict] = useState(false);

  const onKeyDown = (action: string, e: KeyboardEvent) => {
    if (capturing !== action) return;
    e.preventDefault();
    e.stopPropagation();
    const r = captureKey(bindings, action, e);
    if (r.kind === "end") setCapturing(null);
    else if (r.kind === "conflict") setConflict(true);
    else if (r.kind === "bound") {
      onChange(r.map);
      setCapturing(null);
      setConflict(false);
    }
  };

  return (
    <details class="shortcut-settings">
      <summary>{t.customShortcuts}</summary>
      <p>{t.shortcutPolicy}</p>
      <div class="shortcut-grid">
        {ACTIONS.map((action) => (
          <Fragment key={action}>
            <span>{textFor(t, `key_${action}`)}</span>
            <button
              type="button"
              class={capturing === action ? "chosen" : ""}
              onClick={(e) => {
                (e.currentTarget as HTMLButtonElement).focus();
                setCapturing(action);
              }}
              onKeyDown={(e) => onKeyDown(action, e)}
            >
              {capturing === action ? t.pressKey : bindings[action]}
            </button>
          </Fragment>
        ))}
      </div>
      {conflict ? <p class="shortcut-error">{t.shortcutConflict}</p> : null}
      <button
        type="button"
        onClick={() => {
          onChange({ ...DEFAULT_SHORTCUTS });
          setCapturing(null);
          setConflict(false);
        }}
      >
        {t.resetShortcuts}
      </button>
    </details>
  );
}
