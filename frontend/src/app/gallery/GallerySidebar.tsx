import { DateField } from "../../components/DateField";
import { Icon } from "../../components/Icon";
import { tx } from "../../i18n/keys";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { Link } from "../layout/router";
import type { NamedRecord } from "./folderLists";

const FEATURES = [
  { label: tx("Duplicates"), route: "/folder/duplicates", tip: tx("Look through potential duplicates") },
  { label: tx("Reimagines"), route: "/folder/reimagines", tip: tx("Reimagines are images generated from your images using AI") },
  { label: tx("Groups"), route: "/folder/groups", tip: tx("Groups automatically expand to include images similar to the ones you added") },
  { label: tx("People"), route: "/folder/faces", tip: tx("People collections automatically expand to include images of the same person based on added images") },
  { label: tx("Collections"), route: "/folder/collections", tip: tx("Collections are curated manually and can be exported into folders") },
  { label: tx("Favorites"), route: "/folder/favorites", tip: tx("Favorites are images you've marked as important") },
] as const;

const CONTROLS = [tx("Click to select, double-click to view"), tx("Right-click for context menu"), tx("Delete key removes selected"), tx("Ctrl+A selects all visible")];

export function GallerySidebar(props: {
  folderId: number;
  tab: "images" | "videos";
  loading: boolean;
  searchText: string;
  onSearchText: (text: string) => void;
  onSearchEnter: () => void;
  people: readonly NamedRecord[];
  peopleFilter: readonly NamedRecord[];
  onPeopleFilter: (people: NamedRecord[]) => void;
  startDate: string;
  endDate: string;
  onStartDate: (iso: string, readable: boolean) => void;
  onEndDate: (iso: string, readable: boolean) => void;
  /** The date fields named in a refused "Apply Filters": their text names no day. */
  dateErrors: { start: boolean; end: boolean };
  similarThumbnail: string | null | undefined;
  onClearSimilar: () => void;
  onApply: () => void;
}) {
  const { t } = useTranslation();
  const { loading } = props;
  const addPerson = (value: string) => {
    const person = props.people.find((p) => String(p.id) === value);
    if (person && !props.peopleFilter.some((p) => p.id === person.id)) props.onPeopleFilter([...props.peopleFilter, person]);
  };
  return (
    <aside className="gallery-sidebar">
      <Link className="sidebar-home" href="/">
        <span className="back-arrow" aria-hidden="true"><Icon name="back" /></span> {t("Home")}
      </Link>
      <div className={`load-status${loading ? " loading" : ""}`} aria-hidden="true" />

      <label className="field">
        <span>{t("Search")}</span>
        <input
          type="text"
          value={props.searchText}
          placeholder={props.tab === "images" ? t("Search images...") : t("Search videos...")}
          onChange={(event) => props.onSearchText(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") props.onSearchEnter();
          }}
        />
      </label>

      {props.people.length > 0 && (
        <div className="field">
          <label htmlFor="people-filter">{t("Filter by Person")}</label>
          <select id="people-filter" value="" onChange={(event) => addPerson(event.target.value)}>
            <option value="">{t("Add person...")}</option>
            {props.people.map((person) => (
              <option key={person.id} value={String(person.id)}>{person.name ?? ""}</option>
            ))}
          </select>
          <div className="chips">
            {props.peopleFilter.map((person) => (
              <span key={person.id} className="chip" dir="auto">
                <span className="ellipsis">{person.name ?? ""}</span>
                <button type="button" className="chip-remove" aria-label={t("Remove")} onClick={() => props.onPeopleFilter(props.peopleFilter.filter((p) => p.id !== person.id))}>
                  ✕
                </button>
              </span>
            ))}
          </div>
        </div>
      )}

      <div className="field">
        <span>{t("Date Range")}</span>
        <DateField value={props.startDate} label={t("Start date")} onChange={props.onStartDate} error={props.dateErrors.start ? t("The start date cannot be read. Correct it or clear it.") : undefined} />
        <DateField value={props.endDate} label={t("End date")} onChange={props.onEndDate} error={props.dateErrors.end ? t("The end date cannot be read. Correct it or clear it.") : undefined} />
      </div>

      {props.similarThumbnail !== undefined && (
        <div className="field">
          <span>{t("Similar To")}</span>
          <div className="similar-thumb">
            {props.similarThumbnail && <img src={props.similarThumbnail} alt="" />}
            <button type="button" className="chip-remove" aria-label={t("Clear similar reference")} onClick={props.onClearSimilar}>
              ✕
            </button>
          </div>
        </div>
      )}

      <button type="button" className="primary-button" disabled={loading} onClick={props.onApply}>
        {t("Apply Filters")}
      </button>

      <hr />
      <nav className="sidebar-features" aria-label={t("Features")}>
        <h3>{t("Features")}</h3>
        {FEATURES.map((feature) => (
          <div key={feature.route} className="feature-link">
            <Link href={`${feature.route}?id=${props.folderId}`}>{t(feature.label)}</Link>
            <button type="button" className="help-button" aria-label={t(feature.tip)} data-tip={t(feature.tip)}>
              ?
            </button>
          </div>
        ))}
      </nav>

      <div className="sidebar-controls">
        <h3>{t("Controls")}</h3>
        {CONTROLS.map((line) => (
          <p key={line} className="help">{t(line)}</p>
        ))}
      </div>
    </aside>
  );
}
