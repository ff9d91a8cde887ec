import { useEffect, useId, useRef, useState } from "react";
import { useAppLocale, useTranslation } from "../i18n/LocalizationProvider";
import { dayLabel, firstWeekday, formatDay, isoDay, monthTitle, monthWeeks, parseIsoDay, parseTypedDay, shiftMonth, weekdayNames } from "./dateFieldModel";

/**
 * A day field of the page's own: typed in the interface language's order and era, with a
 * calendar in that language. The web view's date input would take the system locale's format
 * and month names and ignore typed digits. The calendar opens in the flow below its field, so
 * that it pushes what follows down instead of covering it.
 */
export function DateField({
  value,
  onChange,
  label,
  disabled = false,
  error,
}: {
  value: string;
  /** The day typed or picked ("" for none); `readable` is false while the text names no day. */
  onChange: (iso: string, readable: boolean) => void;
  label: string;
  disabled?: boolean;
  /** Said below the field, which is marked wrong, while it is given. */
  error?: string;
}) {
  const { t } = useTranslation();
  const { locale } = useAppLocale();
  const [text, setText] = useState(() => formatDay(value, locale));
  const [invalid, setInvalid] = useState(false);
  const [open, setOpen] = useState(false);
  const calendarId = useId();
  const errorId = useId();
  const fieldRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  // A day set from outside (the calendar, a reset) or a change of language rewrites the text;
  // the user's own typing, partial or not, stays as typed.
  const synced = useRef({ value, locale });
  useEffect(() => {
    if (synced.current.value === value && synced.current.locale === locale) return;
    synced.current = { value, locale };
    setText(formatDay(value, locale));
    setInvalid(false);
  }, [value, locale]);

  // The calendar is part of the field while it is open: Escape anywhere, or a press outside the
  // field, closes it. Escape gives the focus back to the field's text; a press elsewhere leaves
  // it where the user put it.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
      inputRef.current?.focus();
    };
    const onPress = (event: PointerEvent) => {
      if (event.target instanceof Node && fieldRef.current?.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [open]);

  const type = (next: string) => {
    setText(next);
    const iso = parseTypedDay(next, locale);
    // Text that is no day yet is no bound; the caller learns that it cannot be read.
    synced.current = { value: iso ?? "", locale };
    if (iso !== null) setInvalid(false);
    onChange(iso ?? "", iso !== null);
  };

  const pick = (iso: string) => {
    synced.current = { value: iso, locale };
    setText(formatDay(iso, locale));
    setInvalid(false);
    setOpen(false);
    onChange(iso, true);
    inputRef.current?.focus();
  };

  const wrong = invalid || error !== undefined;
  return (
    <div className="date-field" ref={fieldRef}>
      <div className="date-field-row">
        <input
          ref={inputRef}
          type="text"
          inputMode="numeric"
          dir="ltr"
          value={text}
          aria-label={label}
          aria-invalid={wrong}
          aria-describedby={error !== undefined ? errorId : undefined}
          placeholder={formatDay("2026-12-31", locale)}
          disabled={disabled}
          onChange={(event) => type(event.target.value)}
          onBlur={() => setInvalid(parseTypedDay(text, locale) === null)}
        />
        <button
          type="button"
          className="date-field-button"
          aria-label={t("Choose a day")}
          aria-expanded={open}
          aria-controls={open ? calendarId : undefined}
          disabled={disabled}
          onClick={() => setOpen((shown) => !shown)}
        >
          <svg viewBox="0 0 24 24" width="1em" height="1em" fill="none" stroke="currentColor" strokeWidth={1.8} aria-hidden="true" focusable="false">
            <path d="M4 6h16v14H4zM4 10h16M8 3v5M16 3v5" />
          </svg>
        </button>
      </div>
      {error !== undefined && (
        <p id={errorId} className="date-field-error" role="alert">
          {error}
        </p>
      )}
      {open && <Calendar id={calendarId} selected={value} locale={locale} label={label} onPick={pick} />}
    </div>
  );
}

function Calendar({ id, selected, locale, label, onPick }: { id: string; selected: string; locale: string; label: string; onPick: (iso: string) => void }) {
  const { t } = useTranslation();
  const start = parseIsoDay(selected) ?? todayDay();
  const [shown, setShown] = useState({ year: start.year, month: start.month });
  const weeks = monthWeeks(shown.year, shown.month, firstWeekday(locale));
  const names = weekdayNames(locale, "long");
  const move = (by: number) => setShown(shiftMonth(shown.year, shown.month, by));
  return (
    <div id={id} className="date-calendar" role="group" aria-label={label}>
      <div className="date-calendar-head">
        <button type="button" className="date-calendar-move" aria-label={t("Previous month")} onClick={() => move(-1)}>
          <span className="date-calendar-arrow previous" aria-hidden="true" />
        </button>
        <span className="date-calendar-title" aria-live="polite">{monthTitle(shown.year, shown.month, locale)}</span>
        <button type="button" className="date-calendar-move" aria-label={t("Next month")} onClick={() => move(1)}>
          <span className="date-calendar-arrow next" aria-hidden="true" />
        </button>
      </div>
      <table className="date-calendar-days" role="grid">
        <thead>
          <tr>
            {weekdayNames(locale, "narrow").map((name, i) => (
              <th key={i} scope="col" abbr={names[i]} title={names[i]}>{name}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {weeks.map((week, w) => (
            <tr key={w}>
              {week.map((day, d) => {
                if (day === null) return <td key={d} />;
                const iso = isoDay({ year: shown.year, month: shown.month, day });
                return (
                  <td key={d}>
                    <button type="button" className="date-calendar-day" aria-pressed={iso === selected} aria-label={dayLabel({ year: shown.year, month: shown.month, day }, locale)} onClick={() => onPick(iso)}>
                      {day}
                    </button>
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function todayDay() {
  const now = new Date();
  return { year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate() };
}
