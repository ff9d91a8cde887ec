import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { osLocale } from "../shell";
import { loadLanguage, resources } from "./dictionary";
import { LOCALE_STORAGE_KEY, normalizeLocale, readPreference, textDirection } from "./languages";
import { Translator, type TOptions } from "./translator";
import { Spinner } from "../components/Spinner";

// One instance for the whole front end, created before anything is drawn.
export const translator = new Translator(resources, "en", "en");

/**
 * Translates a text received from the back end; an unknown text is shown as it came. `values`
 * fill its {{placeholders}} (a path, a name) after the translation.
 */
export function translateMessage(text: string, values?: Record<string, string>): string {
  return translator.t(text, { ...(values ?? {}), defaultValue: text });
}

interface AppLocale {
  locale: string;
  preference: string;
  setPreference: (value: string) => void;
}

const LocaleContext = createContext<AppLocale | null>(null);

export async function systemLanguage(): Promise<string> {
  try {
    const tag = await osLocale();
    if (tag) return normalizeLocale(tag);
  } catch {
    // The web view's own language stands in when the shell cannot say.
  }
  return normalizeLocale(navigator.languages?.[0] ?? navigator.language);
}

function readStored(): string | null {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function LocalizationProvider({ children }: { children: ReactNode }) {
  const [mounted, setMounted] = useState(false);
  const [locale, setLocale] = useState("en");
  const [preference, setPreferenceState] = useState("system");

  // The language chosen last wins, whichever table arrives first.
  const chosen = useRef(0);
  const apply = useCallback(async (code: string) => {
    const turn = ++chosen.current;
    try {
      await loadLanguage(code);
    } catch {
      // The table is part of the application's own files; without it the texts stay in English.
    }
    if (turn !== chosen.current) return;
    translator.changeLanguage(code);
    setLocale(code);
    document.documentElement.lang = code;
    document.documentElement.dir = textDirection(code);
  }, []);

  useEffect(() => {
    let alive = true;
    const stored = readPreference(readStored());
    // A language chosen before is drawn from the first view: the page waits for its table. The
    // system's language is asked of the shell meanwhile, in English.
    if (stored === "system") setMounted(true);
    void (async () => {
      const code = stored === "system" ? await systemLanguage() : stored;
      if (!alive) return;
      setPreferenceState(stored);
      await apply(code);
      if (alive) setMounted(true);
    })();
    return () => {
      alive = false;
    };
  }, [apply]);

  const setPreference = useCallback(
    (value: string) => {
      try {
        localStorage.setItem(LOCALE_STORAGE_KEY, value);
      } catch {
        // Storage may be unavailable; the choice still applies for this session.
      }
      setPreferenceState(value);
      if (value === "system") void systemLanguage().then(apply);
      else void apply(value);
    },
    [apply],
  );

  const value = useMemo(() => ({ locale, preference, setPreference }), [locale, preference, setPreference]);

  if (!mounted) return <Spinner />;
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useAppLocale(): AppLocale {
  const value = useContext(LocaleContext);
  if (!value) throw new Error("useAppLocale must be used inside LocalizationProvider");
  return value;
}

/** The translation function; components using it are drawn again when the language changes. */
export function useTranslation(): { t: (key: string, options?: TOptions) => string; i18n: Translator } {
  const language = useSyncExternalStore(
    (listener) => translator.subscribe(listener),
    () => translator.language,
    () => translator.language,
  );
  // `language` in the dependency list gives a new function identity per language.
  const t = useMemo(() => (key: string, options?: TOptions) => translator.t(key, options), [language]); // eslint-disable-line react-hooks/exhaustive-deps
  return { t, i18n: translator };
}
