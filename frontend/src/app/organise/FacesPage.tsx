import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { popupMenu } from "../../shell";
import { MediaGrid } from "../gallery/MediaGrid";
import { Link, useSearchParams } from "../layout/router";
import { useAppEvent } from "../layout/useAppEvent";
import { MODEL_NOTICES, modelsMissing } from "../page/modelNeeds";
import { ModelsNotice, useLocalModelStatus } from "../page/ModelsNotice";
import { ImageViewer } from "../media/ImageViewer";
import type { ImageRecord } from "../media/types";
import { FolderPageFrame, scrollToTop, SidebarGroup } from "./FolderPageFrame";
import { dropImages, mergePage, uniqueById, type PagedImages } from "./organiseModel";

interface FaceRecord {
  id: number;
  name: string | null;
  num_images?: number;
}

const PERSON_PAGE = 96;

export default function FacesPage() {
  const params = useSearchParams();
  const folderId = Number(params.get("id"));
  const faceId = Number(params.get("face_id"));
  if (params.has("face_id") && Number.isFinite(faceId) && faceId !== 0) return <PersonImagesPage folderId={folderId} faceId={faceId} />;
  return <PeoplePage folderId={folderId} />;
}

function PeoplePage({ folderId }: { folderId: number }) {
  const { t } = useTranslation();
  const [people, setPeople] = useState<FaceRecord[]>([]);
  const models = useLocalModelStatus();
  const [name, setName] = useState("");
  const [adding, setAdding] = useState(false);

  const load = useCallback(async () => {
    if (!Number.isFinite(folderId)) {
      setPeople([]);
      return;
    }
    try {
      const list = await invokeCommand<FaceRecord[]>("list_faces", { folderId });
      setPeople(uniqueById(Array.isArray(list) ? list : []));
    } catch {
      // shown by the error display; the list stays
    }
  }, [folderId]);

  useEffect(() => {
    void load();
    scrollToTop();
  }, [load]);
  useAppEvent<{ folder_id?: number }>("faces-changed", (payload) => {
    if (payload?.folder_id === folderId) void load();
  });
  useAppEvent("library-changed", () => void load());

  const add = async () => {
    const trimmed = name.trim();
    if (trimmed === "" || !Number.isFinite(folderId)) return;
    setAdding(true);
    try {
      await invokeCommand("create_face", { folderId, name: trimmed });
      setName("");
      await load();
    } catch {
      // the typed name stays
    } finally {
      setAdding(false);
    }
  };

  return (
    <FolderPageFrame
      heading={t("People")}
      backHref={`/folder?id=${folderId}`}
      backLabel={t("Back to folder")}
      footer={
        <SidebarGroup label={t("About People")}>
          <p className="help">{t("People collections automatically group images containing the same person using face recognition.")}</p>
        </SidebarGroup>
      }
    >
      <div className="organise-main">
        <div className="inline-field">
          <input
            type="text"
            value={name}
            placeholder={t("New person name")}
            aria-label={t("New person name")}
            onChange={(event) => setName(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") void add();
            }}
          />
          <button type="button" className="primary-button" disabled={name.trim() === "" || adding} onClick={() => void add()}>
            {adding ? t("Adding...") : t("Add person")}
          </button>
        </div>
        {modelsMissing(models, "faces") && <ModelsNotice message={MODEL_NOTICES.people} />}
        {people.length === 0 ? (
          <div className="empty-state">
            <strong>{t("No people yet")}</strong>
            <span>{t("Add a person to start grouping people.")}</span>
          </div>
        ) : (
          <ul className="row-list">
            {people.map((person) => (
              <li key={person.id}>
                <Link className="organise-row person-row" href={`/folder/faces?id=${folderId}&face_id=${person.id}`}>
                  <span className="row-text">
                    <span className="row-title">{person.name || t("Unnamed")}</span>
                  </span>
                  <span className="row-meta">{t("image", { count: person.num_images ?? 0 })}</span>
                </Link>
              </li>
            ))}
          </ul>
        )}
      </div>
    </FolderPageFrame>
  );
}

function PersonImagesPage({ folderId, faceId }: { folderId: number; faceId: number }) {
  const { t } = useTranslation();
  const [person, setPerson] = useState<FaceRecord | null>(null);
  const [paged, setPaged] = useState<PagedImages>({ images: [], selection: [] });
  const [hasMore, setHasMore] = useState(true);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(false);
  const [viewer, setViewer] = useState<{ images: ImageRecord[]; index: number; open: boolean }>({ images: [], index: 0, open: false });
  const scrollRef = useRef<HTMLDivElement>(null);
  const held = useRef(paged);
  held.current = paged;

  const loadPage = useCallback(async () => {
    setLoading(true);
    try {
      if (!Number.isFinite(folderId)) {
        setPaged({ images: [], selection: [] });
        setHasMore(false);
        return;
      }
      const page = await invokeCommand<ImageRecord[]>("list_face_images", { folderId, faceId, limit: PERSON_PAGE, offset: held.current.images.length });
      const list = Array.isArray(page) ? page : [];
      setPaged((state) => (held.current = mergePage(state, list, false)));
      setHasMore(list.length === PERSON_PAGE);
      setFailed(false);
    } catch {
      // images and has-more stay as they were; the grid offers "Try again"
      setFailed(true);
    } finally {
      setLoading(false);
    }
  }, [folderId, faceId]);

  useEffect(() => {
    held.current = { images: [], selection: [] };
    setPaged(held.current);
    setHasMore(true);
    setFailed(false);
    void loadPage();
    scrollToTop();
  }, [loadPage]);

  // The person's record carries the count the sidebar shows; it is read again after each
  // removal, so the count follows the images that leave the page.
  const personRead = useRef(0);
  const loadPerson = useCallback(() => {
    const mine = ++personRead.current;
    invokeCommand<FaceRecord>("get_face_by_id", { id: faceId })
      .then((record) => mine === personRead.current && setPerson(record ?? null))
      .catch(() => {});
  }, [faceId]);

  useEffect(() => {
    setPerson(null);
    loadPerson();
    return () => {
      personRead.current += 1;
    };
  }, [loadPerson]);

  // The removed image leaves the held list before the next page is asked, so that page starts
  // right after the images still held.
  const removeAndContinue = (imageId: number) => {
    held.current = dropImages(held.current, [imageId]);
    setPaged(held.current);
    void loadPage();
    loadPerson();
  };

  const removeFromPerson = async (image: ImageRecord) => {
    try {
      await invokeCommand("delete_image_from_face", { faceId, imageId: image.id });
    } catch {
      return;
    }
    removeAndContinue(image.id);
  };

  const onLoadMore = useCallback(() => void loadPage(), [loadPage]);
  const ignoreVisible = useCallback(() => {}, []);

  return (
    <FolderPageFrame
      heading={person?.name || t("Person")}
      headingTitle={person?.name ?? undefined}
      backHref={`/folder/faces?id=${folderId}`}
      backLabel={t("Back to people")}
      sidebar={<p className="muted">{t("image", { count: person?.num_images ?? 0 })}</p>}
      footer={
        <SidebarGroup label={t("Controls")}>
          <p className="help">{t("Double-click to view")}</p>
          <p className="help">{t("Ctrl+R to refresh")}</p>
        </SidebarGroup>
      }
    >
      <div className="gallery-scroll" ref={scrollRef}>
        <MediaGrid<ImageRecord>
          items={paged.images}
          selectedIds={paged.selection}
          hasMore={hasMore}
          isLoading={loading}
          loadFailed={failed}
          onItemClick={(item) =>
            setPaged((state) => ({ ...state, selection: state.selection.includes(item.id) ? state.selection.filter((id) => id !== item.id) : [...state.selection, item.id] }))
          }
          onItemDoubleClick={(item) => {
            const images = [...paged.images];
            setViewer({ images, index: Math.max(0, images.findIndex((image) => image.id === item.id)), open: true });
          }}
          onItemContextMenu={() => {}}
          onLoadMore={onLoadMore}
          onVisibleItemsChange={ignoreVisible}
          scrollRef={scrollRef}
          size="md"
        />
      </div>
      <ImageViewer
        images={viewer.images}
        currentIndex={viewer.index}
        setCurrentIndex={(index) => setViewer((v) => ({ ...v, index }))}
        isOpen={viewer.open}
        onClose={() => setViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(_event, image) =>
          void popupMenu([{ id: "remove", text: t("Remove from person"), action: () => void removeFromPerson(image) }]).catch((error) => console.error("The context menu failed:", error))
        }
        markSelected={() => {}}
        refreshImages={(image) => removeAndContinue(image.id)}
        folderId={Number.isFinite(folderId) ? folderId : undefined}
      />
    </FolderPageFrame>
  );
}
