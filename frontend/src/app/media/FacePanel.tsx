import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { assign, assignmentChanges, assignmentsOf, boxPercent, createdPerson, selectedPeople, uniqueById, type FaceInfo, type FaceRecord } from "./faceModel";
import type { ImageRecord } from "./types";

/**
 * The viewer's person labelling: the shown image's detections, the folder's people, and the
 * assignments as saved and as edited. Answers from an image the viewer has left are dropped.
 */
export function useFaceLabelling(image: ImageRecord | undefined, folderId: number | undefined, isOpen: boolean, onPersonCreated?: () => void) {
  const [detections, setDetections] = useState<FaceInfo[]>([]);
  const [people, setPeople] = useState<FaceRecord[]>([]);
  const [panelOpen, setPanelOpen] = useState(false);
  const [current, setCurrent] = useState<Map<number, number | null>>(new Map());
  const [saved, setSaved] = useState<Map<number, number | null>>(new Map());
  const [createFor, setCreateFor] = useState<number | null>(null);
  const [newName, setNewName] = useState("");
  const [saving, setSaving] = useState(false);
  const [creating, setCreating] = useState(false);
  const [loadingPeople, setLoadingPeople] = useState(false);
  const [deleting, setDeleting] = useState<number | null>(null);
  const shownId = useRef<number | undefined>(undefined);
  const labelFolder = typeof folderId === "number" && Number.isFinite(folderId) ? folderId : image?.folder_id;

  const takeDetections = (list: readonly FaceInfo[] | null | undefined) => {
    const unique = uniqueById(list);
    setDetections(unique);
    setCurrent(assignmentsOf(unique));
    setSaved(assignmentsOf(unique));
  };

  useEffect(() => {
    shownId.current = isOpen ? image?.id : undefined;
    setCreateFor(null);
    if (!isOpen) {
      setPanelOpen(false);
      setPeople([]);
      takeDetections([]);
      return;
    }
    if (!image) return;
    takeDetections([]);
    const id = image.id;
    invokeCommand<FaceInfo[]>("get_image_faces", { imageId: id }).then(
      (list) => {
        if (shownId.current === id) takeDetections(list);
      },
      () => {},
    );
  }, [image?.id, isOpen]); // eslint-disable-line react-hooks/exhaustive-deps

  const loadPeople = useCallback(async () => {
    if (typeof labelFolder !== "number") {
      setPeople([]);
      return [] as FaceRecord[];
    }
    setLoadingPeople(true);
    try {
      const list = uniqueById(await invokeCommand<FaceRecord[]>("list_faces", { folderId: labelFolder, loadImages: false, limit: 1000, offset: 0 }));
      setPeople(list);
      return list;
    } catch {
      return null;
    } finally {
      setLoadingPeople(false);
    }
  }, [labelFolder]);

  const togglePanel = () => {
    if (panelOpen) {
      setPanelOpen(false);
      setCreateFor(null);
      return;
    }
    setPanelOpen(true);
    void loadPeople();
  };

  const choose = (detectionId: number, value: string) => {
    if (value === "create_new") {
      setCreateFor(detectionId);
      setNewName("");
      return;
    }
    setCurrent((map) => assign(map, detectionId, value));
    if (createFor === detectionId) setCreateFor(null);
  };

  const create = async (detectionId: number) => {
    const name = newName.trim();
    if (typeof labelFolder !== "number" || name === "") return;
    setCreating(true);
    try {
      await invokeCommand("create_face", { folderId: labelFolder, name });
      // No event announces a new person: the page behind the viewer lists people too.
      onPersonCreated?.();
      const list = await loadPeople();
      const person = list ? createdPerson(list, name) : undefined;
      if (person) setCurrent((map) => assign(map, detectionId, String(person.id)));
      setCreateFor(null);
    } catch {
      /* shown by the error display */
    } finally {
      setCreating(false);
    }
  };

  const deleteBox = async (detectionId: number) => {
    if (!image) return;
    setDeleting(detectionId);
    try {
      await invokeCommand("delete_face_image_embedding", { embeddingId: detectionId, imageId: image.id });
      setDetections((list) => list.filter((d) => d.id !== detectionId));
      const drop = (map: Map<number, number | null>) => {
        const next = new Map(map);
        next.delete(detectionId);
        return next;
      };
      setCurrent(drop);
      setSaved(drop);
    } catch {
      /* unchanged */
    } finally {
      setDeleting(null);
    }
  };

  const changes = assignmentChanges(saved, current);
  const dirty = changes.additions.length > 0 || changes.removals.length > 0;

  const save = async () => {
    if (!image || !dirty || saving || typeof labelFolder !== "number") return;
    const id = image.id;
    setSaving(true);
    try {
      const list = await invokeCommand<FaceInfo[]>("save_image_face_assignments", { imageId: id, additions: changes.additions, removals: changes.removals });
      if (shownId.current === id) takeDetections(list);
      void loadPeople();
    } catch {
      /* unchanged */
    } finally {
      setSaving(false);
    }
  };

  return {
    detections, people, panelOpen, setPanelOpen, current, createFor, setCreateFor, newName, setNewName,
    saving, creating, loadingPeople, deleting, labelFolder, dirty,
    togglePanel, choose, create, deleteBox, save,
    removeLabel: (detectionId: number) => choose(detectionId, ""),
  };
}

export type FaceLabelling = ReturnType<typeof useFaceLabelling>;

/** The detections drawn over the picture, numbered as in the panel. */
export function FaceBoxes({ faces }: { faces: FaceLabelling }) {
  return (
    <>
      {faces.detections.map((face, i) => {
        const box = boxPercent(face);
        const known = typeof faces.current.get(face.id) === "number";
        return (
          <div
            key={face.id}
            className={`face-box ${known ? "known" : "unknown"}`}
            style={{ left: `${box.left}%`, top: `${box.top}%`, width: `${box.width}%`, height: `${box.height}%` }}
          >
            <span className="face-box-label">{i + 1}</span>
          </div>
        );
      })}
    </>
  );
}

export function FacePanel({ faces }: { faces: FaceLabelling }) {
  const { t } = useTranslation();
  const noFolder = typeof faces.labelFolder !== "number";
  const personName = (id: number) => faces.people.find((p) => p.id === id)?.name || t("Person #{{number}}", { number: id });

  return (
    <aside className="face-panel" aria-label={t("Detected People")} onClick={(event) => event.stopPropagation()}>
      <h3>
        {t("Detected People")} {faces.loadingPeople && <span className="muted">{t("Loading...")}</span>}
      </h3>
      <div className="face-panel-body">
        {noFolder ? (
          <p className="muted">{t("Person labeling is unavailable for this image.")}</p>
        ) : faces.detections.length === 0 ? (
          <p className="muted">{t("No people detected in this image.")}</p>
        ) : (
          faces.detections.map((face, i) => {
            const person = faces.current.get(face.id) ?? null;
            const selectId = `face-assign-${face.id}`;
            return (
              <div key={face.id} className="face-card">
                <div className="face-card-head">
                  <strong>{t("Person {{number}}", { number: i + 1 })}</strong>
                  <span className={`face-badge ${person !== null ? "known" : "unknown"}`}>{person !== null ? t("Known") : t("Unknown")}</span>
                  {person !== null && <span className="ellipsis" dir="auto">{personName(person)}</span>}
                </div>
                <div className="face-card-actions">
                  <label htmlFor={selectId}>{t("Assign person")}</label>
                  {person !== null && (
                    <button type="button" className="link-button" disabled={faces.saving} onClick={() => faces.removeLabel(face.id)}>
                      {t("Remove label")}
                    </button>
                  )}
                  <button type="button" className="link-button danger" title={t("Delete this bounding box")} disabled={faces.deleting === face.id} onClick={() => void faces.deleteBox(face.id)}>
                    {faces.deleting === face.id ? t("Deleting...") : t("Delete box")}
                  </button>
                </div>
                <select
                  id={selectId}
                  value={person === null ? "" : String(person)}
                  disabled={noFolder || faces.creating || faces.saving}
                  onChange={(event) => faces.choose(face.id, event.target.value)}
                >
                  <option value="">{t("No label")}</option>
                  {faces.people.map((p) => (
                    <option key={p.id} value={String(p.id)}>
                      {p.name ?? t("Person #{{number}}", { number: p.id })}
                    </option>
                  ))}
                  {person !== null && !faces.people.some((p) => p.id === person) && <option value={String(person)}>{personName(person)}</option>}
                  <option value="create_new">{`+ ${t("Create new person")}`}</option>
                </select>
                {faces.createFor === face.id && (
                  <div className="picker-create">
                    <input
                      type="text"
                      dir="auto"
                      value={faces.newName}
                      placeholder={t("Enter new person name")}
                      aria-label={t("Enter new person name")}
                      onChange={(event) => faces.setNewName(event.target.value)}
                    />
                    <button type="button" className="primary-button" disabled={faces.creating || faces.newName.trim() === "" || noFolder} onClick={() => void faces.create(face.id)}>
                      {faces.creating ? t("Creating...") : t("Create")}
                    </button>
                    <button type="button" className="secondary-button" onClick={() => faces.setCreateFor(null)}>
                      {t("Cancel")}
                    </button>
                  </div>
                )}
              </div>
            );
          })
        )}
        <div className="face-selected">
          <span>{t("Selected people")}</span>
          <div className="chips">
            {selectedPeople(faces.current).map((id) => (
              <span key={id} className="chip" dir="auto">
                {personName(id)}
              </span>
            ))}
          </div>
        </div>
      </div>
      <div className="dialog-footer">
        <button
          type="button"
          className="secondary-button"
          onClick={() => {
            faces.setPanelOpen(false);
            faces.setCreateFor(null);
          }}
        >
          {t("Close")}
        </button>
        <button type="button" className="primary-button" disabled={!faces.dirty || faces.saving || noFolder} onClick={() => void faces.save()}>
          {faces.saving ? t("Saving...") : t("Save")}
        </button>
      </div>
    </aside>
  );
}
