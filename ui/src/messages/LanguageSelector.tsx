import { choiceMade } from "../shortcuts";
import { availableLanguages, resolveLanguage } from "./index";

export function LanguageSelector({
  lang,
  onChange,
  label,
}: {
  lang: string;
  onChange: (id: string) => void;
  label: string;
}) {
  return (
    <select
      class="language-select"
      aria-label={label}
      value={resolveLanguage(lang)}
     
      onChange={(e) => {
        onChange((e.currentTarget as HTMLSelectElement).value);
        choiceMade(e);
      }}
    >
      {availableLanguages.map((l) => (
        <option key={l.id} value={l.id}>
          {l.name}
        </option>
      ))}
    </select>
  );
}
