import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { Icon } from "../../components/Icon";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { ask } from "../../shell";
import { FolderPageFrame, SidebarGroup } from "./FolderPageFrame";
import { WatermarkEditorDialog } from "./WatermarkEditorDialog";
import { POSITIONS, type Watermark } from "./watermarkModel";

export default function WatermarksPage() {
  const { t } = useTranslation();
  const [presets, setPresets] = useState<Watermark[]>([]);
  const [loading, setLoading] = useState(true);
  const [editor, setEditor] = useState<{ open: boolean; preset: Watermark | null }>({ open: false, preset: null });

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invokeCommand<Watermark[]>("list_watermarks");
      setPresets(Array.isArray(list) ? list : []);
    } catch {
      // the previous list stays
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (preset: Watermark) => {
    if (!(await ask(t('Are you sure you want to delete the watermark "{{name}}"?', { name: preset.name }), { title: t("Delete Watermark"), kind: "warning" }))) return;
    try {
      await invokeCommand("delete_watermark", { watermarkId: preset.id });
    } catch {
      return;
    }
    void load();
  };

  const closeEditor = () => {
    setEditor({ open: false, preset: null });
    void load();
  };
  const openNew = () => setEditor({ open: true, preset: null });

  return (
    <FolderPageFrame
      heading={t("Watermarks")}
      backHref="/"
      backLabel={t("Back to home")}
      sidebar={
        <button type="button" className="primary-button" onClick={openNew}>
          {t("Create watermark")}
        </button>
      }
      footer={
        <SidebarGroup label={t("About")}>
          <p className="help">{t("Create watermarks to apply when exporting images from groups or collections.")}</p>
        </SidebarGroup>
      }
    >
      <div className="organise-main">
        {loading ? (
          <div className="empty-state">{t("Loading...")}</div>
        ) : presets.length === 0 ? (
          <div className="empty-state">
            <span>{t("No watermarks created yet")}</span>
            <button type="button" className="primary-button" onClick={openNew}>{t("Create your first watermark")}</button>
          </div>
        ) : (
          <div className="watermark-cards">
            {presets.map((preset) => (
              <WatermarkCard key={preset.id} preset={preset} onEdit={() => setEditor({ open: true, preset })} onDelete={() => void remove(preset)} />
            ))}
          </div>
        )}
      </div>
      {editor.open && <WatermarkEditorDialog preset={editor.preset} onClose={closeEditor} />}
    </FolderPageFrame>
  );
}

function WatermarkCard({ preset, onEdit, onDelete }: { preset: Watermark; onEdit: () => void; onDelete: () => void }) {
  const { t } = useTranslation();
  const position = POSITIONS.find((p) => p.value === preset.position);
  const rotation = preset.rotation ?? 0;
  return (
    <div className="watermark-card">
      <div className="card-head">
        <strong className="ellipsis" title={preset.name} dir="auto">{preset.name}</strong>
        <button type="button" className="icon-button" aria-label={t("Edit")} title={t("Edit")} onClick={onEdit}><Icon name="gear" /></button>
        <button type="button" className="icon-button" aria-label={t("Delete")} title={t("Delete")} onClick={onDelete}><Icon name="trash" /></button>
      </div>
      <div className="badges">
        <span className="badge">{preset.watermark_type === "text" ? t("Text") : t("Image")}</span>
        <span className="badge">{preset.mode === "position" ? t("Position") : t("Tiled")}</span>
      </div>
      {preset.watermark_type === "text" && preset.text_content && (
        <span className="ellipsis muted" title={preset.text_content} dir="auto">{`${t("Text")}: "${preset.text_content}"`}</span>
      )}
      {preset.mode === "position" ? (
        <span className="muted">{`${t("Position")}: ${position ? t(position.name) : preset.position}`}</span>
      ) : (
        <span className="muted">{`${t("Spacing")}: ${preset.tile_spacing_x}% x ${preset.tile_spacing_y}%`}</span>
      )}
      <span className="muted">
        {`${t("Size")}: ${preset.size_percent}% | ${t("Opacity")}: ${preset.opacity}%`}
        {rotation !== 0 && ` | ${t("Rotation")}: ${rotation}°`}
      </span>
    </div>
  );
}
