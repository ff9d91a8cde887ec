import { useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { Icon } from "../../components/Icon";
import { tx } from "../../i18n/keys";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { openDialog, readPickedFile } from "../../shell";
import { editorValues, fileNameOf, imageFormatOf, kilobytes, markImageProblem, POSITIONS, saveProblem, SLIDERS, watermarkInput, type EditorValues, type Watermark } from "./watermarkModel";
import { Backdrop } from "../../components/Backdrop";

type SliderField = keyof typeof SLIDERS;

const SLIDER_LABELS: Record<SliderField, string> = {
  tile_spacing_x: tx("Horizontal spacing: {{value}}%"),
  tile_spacing_y: tx("Vertical spacing: {{value}}%"),
  size_percent: tx("Size: {{value}}%"),
  opacity: tx("Opacity: {{value}}%"),
  rotation: tx("Rotation: {{value}}°"),
  margin_percent: tx("Margin: {{value}}%"),
};

/**
 * The preview JPEG drawn on a canvas: the window's content-security policy admits no blob: or
 * data: pictures, and decoding the bytes in the page needs neither.
 */
function PreviewPicture({ bitmap, label }: { bitmap: ImageBitmap; label: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext("2d")?.drawImage(bitmap, 0, 0);
  }, [bitmap]);
  return <canvas ref={ref} className="preview-picture" role="img" aria-label={label} />;
}

export function WatermarkEditorDialog({ preset, onClose }: { preset: Watermark | null; onClose: () => void }) {
  const { t } = useTranslation();
  const [values, setValues] = useState<EditorValues>(() => editorValues(preset));
  const [sourcePath, setSourcePath] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImageBitmap | null>(null);
  const [imageName, setImageName] = useState<string | null>(null);
  const [generating, setGenerating] = useState(false);
  const [saving, setSaving] = useState(false);
  const [missingGlyphs, setMissingGlyphs] = useState<string[]>([]);
  const set = <K extends keyof EditorValues>(key: K, value: EditorValues[K]) => setValues((v) => ({ ...v, [key]: value }));

  // Characters no installed font can draw come out as boxes: the editor names them while the user types.
  const textToCheck = values.watermark_type === "text" ? values.text_content : "";
  useEffect(() => {
    if (textToCheck === "") {
      setMissingGlyphs([]);
      return;
    }
    let live = true;
    const timer = window.setTimeout(() => {
      invokeCommand<string[]>("find_missing_watermark_glyphs", { text: textToCheck })
        .then((missing) => live && setMissingGlyphs(Array.isArray(missing) ? missing : []))
        .catch(() => live && setMissingGlyphs([]));
    }, 250);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [textToCheck]);

  useEffect(() => {
    let live = true;
    invokeCommand<string | null>("get_random_preview_image")
      .then((path) => live && setSourcePath(typeof path === "string" && path !== "" ? path : null))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const chooseImage = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ multiple: false, filters: [{ name: t("Images"), extensions: ["png", "jpg", "jpeg", "webp", "gif"] }] });
    } catch (error) {
      console.error("Failed to open file dialog:", error);
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    let bytes: Uint8Array;
    try {
      bytes = await readPickedFile(path);
    } catch (error) {
      console.error("Failed to read file:", error);
      window.alert(t("Failed to read the selected image file. Please try another image."));
      return;
    }
    // Checked before the bytes are held, so an oversized mark never reaches a preview or a save.
    const tooLarge = markImageProblem(bytes.length);
    if (tooLarge) {
      window.alert(t(tooLarge));
      return;
    }
    setValues((v) => ({ ...v, image_data: Array.from(bytes), image_format: imageFormatOf(path) }));
    setImageName(fileNameOf(path));
  };

  const generate = async () => {
    if (!sourcePath) return;
    setGenerating(true);
    try {
      const bytes = await invokeCommand<number[]>("generate_watermark_preview_from_input", { imagePath: sourcePath, input: watermarkInput(values, false) });
      const blob = new Blob([Uint8Array.from(Array.isArray(bytes) ? bytes : [])], { type: "image/jpeg" });
      const bitmap = await createImageBitmap(blob);
      setPreview((previous) => {
        previous?.close();
        return bitmap;
      });
    } catch (error) {
      console.error("Preview generation failed:", error);
    } finally {
      setGenerating(false);
    }
  };

  const save = async () => {
    const problem = saveProblem(values);
    if (problem) {
      window.alert(t(problem));
      return;
    }
    setSaving(true);
    try {
      const input = watermarkInput(values, true);
      if (preset) await invokeCommand("update_watermark", { watermarkId: preset.id, input });
      else await invokeCommand("create_watermark", { input });
      onClose();
    } catch {
      // the editor stays open with its values
    } finally {
      setSaving(false);
    }
  };

  const isText = values.watermark_type === "text";
  const canPreview = !generating && sourcePath !== null && (isText ? values.text_content !== "" : values.image_data !== null);
  const slider = (field: SliderField) => (
    <label className="field" key={field}>
      <span>{t(SLIDER_LABELS[field], { value: values[field] })}</span>
      <input type="range" min={SLIDERS[field].min} max={SLIDERS[field].max} step={1} value={values[field]} onChange={(event) => set(field, Number(event.target.value))} />
    </label>
  );
  const title = preset ? t("Edit Watermark") : t("Create Watermark");

  return (
    <Backdrop onClose={onClose}>
      <div className="folder-dialog watermark-editor" role="dialog" aria-modal="true" aria-label={title} onClick={(event) => event.stopPropagation()}>
        <div className="settings-header">
          <h2>{title}</h2>
          <button type="button" className="icon-button" aria-label={t("Close")} onClick={onClose}><Icon name="close" /></button>
        </div>
        <div className="editor-body">
          <div className="editor-controls">
            <label className="field">
              <span>{t("Name")}</span>
              <input type="text" value={values.name} placeholder={t("My Watermark")} onChange={(event) => set("name", event.target.value)} />
            </label>
            <div className="field">
              <div className="toggle-row">
                <button type="button" className="secondary-button" aria-pressed={isText} onClick={() => set("watermark_type", "text")}>{t("Text")}</button>
                <button type="button" className="secondary-button" aria-pressed={!isText} onClick={() => set("watermark_type", "image")}>{t("Image")}</button>
              </div>
            </div>
            {isText ? (
              <>
                <label className="field">
                  <span>{t("Text")}</span>
                  <input type="text" dir="auto" value={values.text_content} placeholder={t("Your watermark text")} onChange={(event) => set("text_content", event.target.value)} />
                </label>
                {missingGlyphs.length > 0 && (
                  <p className="help missing-glyphs" role="status">
                    {t("No installed font can draw these characters; they show as boxes:")} <bdi>{missingGlyphs.join(" ")}</bdi>
                  </p>
                )}
                <div className="field">
                  <span>{t("Color")}</span>
                  <div className="color-row">
                    <input type="color" aria-label={t("Color")} value={/^#[0-9a-fA-F]{6}$/.test(values.text_color) ? values.text_color : "#ffffff"} onChange={(event) => set("text_color", event.target.value)} />
                    <input type="text" dir="ltr" aria-label={t("Color")} value={values.text_color} onChange={(event) => set("text_color", event.target.value)} />
                  </div>
                </div>
              </>
            ) : (
              <div className="field">
                <span>{t("Image")}</span>
                <button type="button" className="secondary-button" onClick={() => void chooseImage()}>{values.image_data ? t("Change image") : t("Select image")}</button>
                {values.image_data && <span className="help" dir="auto">{`${imageName ?? t("Image")} (${kilobytes(values.image_data.length)} KB)`}</span>}
              </div>
            )}
            <div className="field">
              <div className="toggle-row">
                <button type="button" className="secondary-button" aria-pressed={values.mode === "position"} onClick={() => set("mode", "position")}>{t("Position")}</button>
                <button type="button" className="secondary-button" aria-pressed={values.mode === "tiled"} onClick={() => set("mode", "tiled")}>{t("Tiled")}</button>
              </div>
            </div>
            {values.mode === "position" ? (
              <div className="field">
                <span>{t("Position")}</span>
                <div className="position-grid">
                  {POSITIONS.map((p) => (
                    <button key={p.value} type="button" title={t(p.name)} aria-label={t(p.name)} aria-pressed={values.position === p.value} onClick={() => set("position", p.value)}>
                      {p.symbol}
                    </button>
                  ))}
                </div>
              </div>
            ) : (
              <>
                {slider("tile_spacing_x")}
                {slider("tile_spacing_y")}
              </>
            )}
            {slider("size_percent")}
            {slider("opacity")}
            {slider("rotation")}
            {values.mode === "position" && slider("margin_percent")}
          </div>
          <div className="editor-preview">
            <button type="button" className="primary-button" disabled={!canPreview} onClick={() => void generate()}>
              {generating ? t("Generating...") : t("Generate Preview")}
            </button>
            <div className="preview-area">
              {preview ? (
                <PreviewPicture bitmap={preview} label={t("Preview")} />
              ) : sourcePath ? (
                <span>{isText && values.text_content === "" ? t("Enter text, then click Generate Preview") : !isText && !values.image_data ? t("Select an image, then click Generate Preview") : t("Click Generate Preview to see result")}</span>
              ) : (
                <span>
                  {t("No images available for preview.")}
                  <br />
                  {t("Add some images to a folder first.")}
                </span>
              )}
              {generating && <div className="busy-layer">{t("Generating preview...")}</div>}
            </div>
          </div>
        </div>
        <div className="editor-footer">
          <button type="button" className="secondary-button" onClick={onClose}>{t("Cancel")}</button>
          <button type="button" className="primary-button" disabled={saving} onClick={() => void save()}>
            {saving ? t("Saving...") : preset ? t("Update") : t("Create")}
          </button>
        </div>
      </div>
    </Backdrop>
  );
}
