import { useCallback, useEffect, useState } from "react";
import { normalizeAppError, reportAppError } from "../../bridge/errors";
import { invokeCommand } from "../../bridge/invoke";
import { DateField } from "../../components/DateField";
import { Icon } from "../../components/Icon";
import { useAppLocale, useTranslation } from "../../i18n/LocalizationProvider";
import { ask, invoke } from "../../shell";
import { navigate, useSearchParams } from "../layout/router";
import { useAppEvent } from "../layout/useAppEvent";
import { keywordNeedsModels, MODEL_NOTICES } from "../page/modelNeeds";
import { ModelsNotice, useLocalModelStatus } from "../page/ModelsNotice";
import { FolderPageFrame, OverlayDialog, scrollToTop, SidebarGroup } from "./FolderPageFrame";
import { countText, fieldToEndTimestamp, fieldToTimestamp, groupRangeText, opensOnEnter, timestampToField } from "./organiseModel";

export interface GroupKeyword {
  id: number;
  keyword: string;
}

export interface GroupRecord {
  id: number;
  name: string;
  image_count?: number;
  keywords?: GroupKeyword[];
  start_timestamp?: number | null;
  end_timestamp?: number | null;
}

const CHIPS_SHOWN = 5;

interface EditState {
  group: GroupRecord;
  name: string;
  keyword: string;
  start: string;
  end: string;
  addingKeyword: boolean;
  savingDates: boolean;
}

export default function GroupsPage() {
  const { t, i18n } = useTranslation();
  const { locale } = useAppLocale();
  const folderId = Number(useSearchParams().get("id"));
  const [groups, setGroups] = useState<GroupRecord[]>([]);
  const [ungrouped, setUngrouped] = useState<number | null>(null);
  const [edit, setEdit] = useState<EditState | null>(null);
  const models = useLocalModelStatus();
  const [keywordWithoutModels, setKeywordWithoutModels] = useState(false);
  const [create, setCreate] = useState<{ open: boolean; name: string; start: string; end: string }>({ open: false, name: "", start: "", end: "" });

  // The ungrouped images open as the group of this id.
  const openGroup = (id: number) => navigate(`/folder/group?id=${folderId}&groupId=${id}`);

  const load = useCallback(async () => {
    try {
      const [list, count] = await Promise.all([invokeCommand<GroupRecord[]>("list_groups", { folderId }), invokeCommand<number>("get_ungrouped_image_count", { folderId })]);
      setGroups(Array.isArray(list) ? list : []);
      setUngrouped(typeof count === "number" ? count : null);
    } catch {
      // shown by the error display; nothing changes
    }
  }, [folderId]);

  useEffect(() => {
    void load();
    scrollToTop();
  }, [load]);
  useAppEvent<{ folder_id?: number }>("groups-changed", (payload) => {
    if (payload?.folder_id === folderId) void load();
  });
  useAppEvent("library-changed", () => void load());

  const createGroup = async () => {
    const name = create.name.trim();
    if (name === "") return;
    try {
      await invokeCommand("create_group", { folderId, name, startTimestamp: fieldToTimestamp(create.start), endTimestamp: fieldToEndTimestamp(create.end) });
    } catch {
      return; // the dialog stays open with its fields
    }
    setCreate({ open: false, name: "", start: "", end: "" });
    void load();
  };

  const refreshGroupsAfterKeyword = async (state: EditState) => {
    const list = await invokeCommand<GroupRecord[]>("list_groups", { folderId });
    const groupsNow = Array.isArray(list) ? list : [];
    setGroups(groupsNow);
    const fresh = groupsNow.find((g) => g.id === state.group.id);
    setEdit((current) => (current && current.group.id === state.group.id ? { ...current, group: fresh ?? current.group, keyword: "" } : current));
  };

  const rename = async () => {
    if (!edit) return;
    const name = edit.name.trim();
    if (name === "" || edit.name === edit.group.name) return;
    try {
      await invokeCommand("rename_group", { groupId: edit.group.id, name });
    } catch {
      return;
    }
    void load();
    setEdit((current) => (current ? { ...current, group: { ...current.group, name } } : current));
  };

  const datesUnchanged = (state: EditState) =>
    fieldToTimestamp(state.start) === (state.group.start_timestamp ?? null) && fieldToEndTimestamp(state.end) === (state.group.end_timestamp ?? null);

  const saveDates = async () => {
    if (!edit || edit.savingDates || datesUnchanged(edit)) return;
    const startTimestamp = fieldToTimestamp(edit.start);
    const endTimestamp = fieldToEndTimestamp(edit.end);
    setEdit({ ...edit, savingDates: true });
    try {
      await invokeCommand("update_group_timestamps", { groupId: edit.group.id, startTimestamp, endTimestamp });
      void load();
      setEdit((current) => (current ? { ...current, group: { ...current.group, start_timestamp: startTimestamp, end_timestamp: endTimestamp } } : current));
    } catch {
      // the dialog stays as it was
    } finally {
      setEdit((current) => (current ? { ...current, savingDates: false } : current));
    }
  };

  const addKeyword = async () => {
    if (!edit) return;
    const keyword = edit.keyword.trim();
    if (keyword === "" || edit.addingKeyword) return;
    setEdit({ ...edit, addingKeyword: true });
    setKeywordWithoutModels(false);
    try {
      try {
        await invoke("add_group_keyword", { groupId: edit.group.id, keyword });
      } catch (raw) {
        const error = normalizeAppError(raw);
        if (keywordNeedsModels(models, error)) setKeywordWithoutModels(true);
        else reportAppError(error);
        return; // the dialog keeps its state
      }
      await refreshGroupsAfterKeyword(edit);
    } catch {
      // the dialog keeps its state
    } finally {
      setEdit((current) => (current ? { ...current, addingKeyword: false } : current));
    }
  };

  const removeKeyword = async (keyword: GroupKeyword) => {
    if (!edit) return;
    try {
      await invokeCommand("remove_group_keyword", { keywordId: keyword.id });
      await refreshGroupsAfterKeyword(edit);
    } catch {
      // nothing changes
    }
  };

  const deleteGroup = async (group: GroupRecord) => {
    if (!(await ask(t('Are you sure you want to delete the group "{{name}}"?', { name: group.name }), { title: t("Delete Group"), kind: "warning" }))) return;
    try {
      await invokeCommand("delete_group", { groupId: group.id });
    } catch {
      return;
    }
    void load();
  };

  const openEdit = (group: GroupRecord) => {
    setKeywordWithoutModels(false);
    setEdit({ group, name: group.name, keyword: "", start: timestampToField(group.start_timestamp), end: timestampToField(group.end_timestamp), addingKeyword: false, savingDates: false });
  };

  return (
    <FolderPageFrame
      heading={t("Groups")}
      backHref={`/folder?id=${folderId}`}
      backLabel={t("Back to folder")}
      sidebar={
        <button type="button" className="primary-button" onClick={() => setCreate((c) => ({ ...c, open: true }))}>
          {"+ "}
          {t("Create Group")}
        </button>
      }
      footer={
        <SidebarGroup label={t("About Groups")}>
          <p className="help">{t("Groups automatically expand to include images similar to manually added images or matching keywords.")}</p>
        </SidebarGroup>
      }
    >
      <div className="organise-main">
        <ul className="row-list">
          {groups.map((group) => {
            const keywords = group.keywords ?? [];
            const range = groupRangeText(group.start_timestamp, group.end_timestamp, locale, t);
            return (
              <li key={group.id}>
                <div
                  className="organise-row group-row"
                  role="link"
                  tabIndex={0}
                  onClick={() => openGroup(group.id)}
                  onKeyDown={(event) => {
                    if (opensOnEnter(event)) openGroup(group.id);
                  }}
                >
                  <span className="row-text">
                    <span className="row-title">{group.name}</span>
                    <span className="row-meta">
                      {countText(i18n, "image", group.image_count ?? 0)}
                      {keywords.length > 0 && ` · ${countText(i18n, "keyword", keywords.length)}`}
                    </span>
                    {range && <span className="row-meta group-range">{range}</span>}
                    {keywords.length > 0 && (
                      <span className="chips">
                        {keywords.slice(0, CHIPS_SHOWN).map((k) => (
                          <span key={k.id} className="chip" dir="auto">{k.keyword}</span>
                        ))}
                        {keywords.length > CHIPS_SHOWN && <span className="row-meta">{`+${keywords.length - CHIPS_SHOWN} ${t("more")}`}</span>}
                      </span>
                    )}
                  </span>
                  <span className="row-actions">
                    <button type="button" className="icon-button" aria-label={t("Edit")} title={t("Edit")} onClick={(event) => { event.stopPropagation(); openEdit(group); }}>
                      <Icon name="gear" />
                    </button>
                    <button type="button" className="icon-button" aria-label={t("Delete")} title={t("Delete")} onClick={(event) => { event.stopPropagation(); void deleteGroup(group); }}>
                      <Icon name="trash" />
                    </button>
                  </span>
                </div>
              </li>
            );
          })}
          {ungrouped !== null && ungrouped > 0 && (
            <li>
              <div
                className="organise-row group-row ungrouped-row"
                role="link"
                tabIndex={0}
                onClick={() => openGroup(-1)}
                onKeyDown={(event) => {
                  if (opensOnEnter(event)) openGroup(-1);
                }}
              >
                <span className="row-text">
                  <span className="row-title">{t("Ungrouped")}</span>
                  <span className="row-meta">{countText(i18n, "image", ungrouped)}</span>
                </span>
              </div>
            </li>
          )}
        </ul>
      </div>

      {create.open && (
        <OverlayDialog label={t("Create Group")} onClose={() => setCreate((c) => ({ ...c, open: false }))}>
          <div className="settings-header">
            <h2>{t("Create Group")}</h2>
            <button type="button" className="icon-button" aria-label={t("Close")} onClick={() => setCreate((c) => ({ ...c, open: false }))}>✕</button>
          </div>
          <div className="form-stack">
            <label className="field">
              <span>{t("Group Name")}</span>
              <input
                type="text"
                autoFocus
                value={create.name}
                placeholder={t("Enter group name...")}
                onChange={(event) => setCreate((c) => ({ ...c, name: event.target.value }))}
                onKeyDown={(event) => {
                  if (event.key === "Enter") void createGroup();
                }}
              />
            </label>
            <DateRangeFields start={create.start} end={create.end} onStart={(start) => setCreate((c) => ({ ...c, start }))} onEnd={(end) => setCreate((c) => ({ ...c, end }))} />
            <p className="help">{t("Only images within this date range will be auto-added")}</p>
            <div className="dialog-footer">
              <button type="button" className="secondary-button" onClick={() => setCreate((c) => ({ ...c, open: false, start: "", end: "" }))}>{t("Cancel")}</button>
              <button type="button" className="primary-button" disabled={create.name.trim() === ""} onClick={() => void createGroup()}>{t("Create")}</button>
            </div>
          </div>
        </OverlayDialog>
      )}

      {edit && (
        <OverlayDialog label={t("Edit Group")} onClose={() => setEdit(null)}>
          <div className="settings-header">
            <h2>{t("Edit Group")}</h2>
            <button type="button" className="icon-button" aria-label={t("Close")} onClick={() => setEdit(null)}>✕</button>
          </div>
          <div className="form-stack">
            <div className="field">
              <span>{t("Name")}</span>
              <div className="inline-field">
                <input
                  type="text"
                  value={edit.name}
                  aria-label={t("Name")}
                  onChange={(event) => setEdit({ ...edit, name: event.target.value })}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") void rename();
                  }}
                />
                <button type="button" className="primary-button" disabled={edit.name.trim() === "" || edit.name === edit.group.name} onClick={() => void rename()}>{t("Save")}</button>
              </div>
            </div>
            <DateRangeFields start={edit.start} end={edit.end} onStart={(start) => setEdit({ ...edit, start })} onEnd={(end) => setEdit({ ...edit, end })} />
            <div className="paging">
              <button type="button" className="primary-button" disabled={edit.savingDates || datesUnchanged(edit)} onClick={() => void saveDates()}>
                {edit.savingDates ? t("Saving...") : t("Save Dates")}
              </button>
              {(edit.start !== "" || edit.end !== "") && (
                <button type="button" className="secondary-button" onClick={() => setEdit({ ...edit, start: "", end: "" })}>{t("Clear")}</button>
              )}
            </div>
            <p className="help">{t("Only auto-added images within this date range will be included")}</p>
            <div className="field">
              <span>{t("Keywords")}</span>
              <div className="keyword-list chips">
                {(edit.group.keywords ?? []).length === 0 ? (
                  <span className="muted">{t("No keywords yet")}</span>
                ) : (
                  (edit.group.keywords ?? []).map((k) => (
                    <span key={k.id} className="chip" dir="auto">
                      <span className="ellipsis">{k.keyword}</span>
                      <button type="button" className="chip-remove" aria-label={t("Remove")} onClick={() => void removeKeyword(k)}>✕</button>
                    </span>
                  ))
                )}
              </div>
              <div className="inline-field">
                <input
                  type="text"
                  value={edit.keyword}
                  placeholder={t("Add keyword...")}
                  aria-label={t("Add keyword...")}
                  disabled={edit.addingKeyword}
                  onChange={(event) => setEdit({ ...edit, keyword: event.target.value })}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") void addKeyword();
                  }}
                />
                <button type="button" className="primary-button" disabled={edit.keyword.trim() === "" || edit.addingKeyword} onClick={() => void addKeyword()}>
                  {edit.addingKeyword ? "..." : t("Add")}
                </button>
              </div>
              {keywordWithoutModels && <ModelsNotice message={MODEL_NOTICES.keyword} />}
              <p className="help">{t("Keywords help find similar images automatically")}</p>
            </div>
            <div className="dialog-footer">
              <button type="button" className="secondary-button" onClick={() => setEdit(null)}>{t("Close")}</button>
            </div>
          </div>
        </OverlayDialog>
      )}
    </FolderPageFrame>
  );
}

function DateRangeFields({ start, end, onStart, onEnd }: { start: string; end: string; onStart: (v: string) => void; onEnd: (v: string) => void }) {
  const { t } = useTranslation();
  return (
    <div className="field">
      <span>{t("Date Range (optional)")}</span>
      <div className="date-fields">
        <div>
          <span className="help" aria-hidden="true">{t("Start")}</span>
          <DateField value={start} label={t("Start")} onChange={onStart} />
        </div>
        <div>
          <span className="help" aria-hidden="true">{t("End")}</span>
          <DateField value={end} label={t("End")} onChange={onEnd} />
        </div>
      </div>
    </div>
  );
}
