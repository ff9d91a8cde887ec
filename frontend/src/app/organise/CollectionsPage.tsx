import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { Icon } from "../../components/Icon";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { ask } from "../../shell";
import { navigate, useSearchParams } from "../layout/router";
import { useAppEvent } from "../layout/useAppEvent";
import { thumbnailUrl } from "../media/mediaUrl";
import type { ImageRecord, VideoRecord } from "../media/types";
import { FolderPageFrame, scrollToTop, SidebarGroup } from "./FolderPageFrame";
import { countText, opensOnEnter } from "./organiseModel";

export interface CollectionRecord {
  id: number;
  name: string;
  images?: ImageRecord[];
  videos?: VideoRecord[];
}

const COLLECTIONS_PAGE = 36;

function collectionThumbnail(collection: CollectionRecord): string | null {
  try {
    const image = collection.images?.[0];
    if (image) return thumbnailUrl(image);
    const video = collection.videos?.[0];
    if (video && (video.thumbnail_path || video.path.startsWith("zelm-cloud://"))) return thumbnailUrl(video);
  } catch {
    // a locator the schemes refuse: the placeholder
  }
  return null;
}

export default function CollectionsPage() {
  const { t, i18n } = useTranslation();
  const folderId = Number(useSearchParams().get("id"));
  const [collections, setCollections] = useState<CollectionRecord[]>([]);
  const [page, setPage] = useState(0);
  const [hasNext, setHasNext] = useState(true);

  const load = useCallback(async () => {
    try {
      const list = await invokeCommand<CollectionRecord[]>("list_collections", { folderId, loadImages: true, limit: COLLECTIONS_PAGE, offset: COLLECTIONS_PAGE * page });
      const records = Array.isArray(list) ? list : [];
      setCollections(records);
      setHasNext(records.length === COLLECTIONS_PAGE);
    } catch {
      // the page keeps what it held
    }
  }, [folderId, page]);

  useEffect(() => {
    void load();
    scrollToTop();
  }, [load]);
  useAppEvent("library-changed", () => void load());

  const open = (collection: CollectionRecord) => navigate(`/folder/collection?id=${folderId}&collectionId=${collection.id}`);

  const remove = async (collection: CollectionRecord) => {
    const message = t('Are you sure you want to delete the collection "{{name}}"? This will not delete the images or videos inside.', { name: collection.name });
    if (!(await ask(message, { title: t("Delete Collection"), kind: "warning" }))) return;
    try {
      await invokeCommand("delete_collection", { collectionId: collection.id });
    } catch {
      return;
    }
    void load();
  };

  return (
    <FolderPageFrame
      heading={t("Collections")}
      backHref={`/folder?id=${folderId}`}
      backLabel={t("Back to folder")}
      footer={
        <SidebarGroup label={t("Navigation")}>
          <div className="paging">
            <button type="button" className="secondary-button" disabled={page === 0} onClick={() => setPage((p) => Math.max(0, p - 1))}>{t("Previous")}</button>
            <span>{t("Page {{page}}", { page: page + 1 })}</span>
            <button type="button" className="secondary-button" disabled={!hasNext} onClick={() => setPage((p) => p + 1)}>{t("Next")}</button>
          </div>
        </SidebarGroup>
      }
    >
      <div className="organise-main">
        {collections.length === 0 ? (
          <div className="empty-state">{t("No collections found.")}</div>
        ) : (
          <ul className="row-list">
            {collections.map((collection) => {
              const src = collectionThumbnail(collection);
              return (
                <li key={collection.id}>
                  <div
                    className="organise-row collection-row"
                    role="link"
                    tabIndex={0}
                    onClick={() => open(collection)}
                    onKeyDown={(event) => {
                      if (opensOnEnter(event)) open(collection);
                    }}
                  >
                    {src ? <img className="row-thumb" src={src} alt="" /> : <span className="row-thumb" aria-hidden="true" />}
                    <span className="row-text">
                      <span className="row-title">{collection.name}</span>
                      <span className="row-meta">{`${countText(i18n, "image", collection.images?.length ?? 0)} · ${countText(i18n, "video", collection.videos?.length ?? 0)}`}</span>
                    </span>
                    <span className="row-actions">
                      <button type="button" className="icon-button" aria-label={t("Delete collection")} title={t("Delete collection")} onClick={(event) => { event.stopPropagation(); void remove(collection); }}>
                        <Icon name="trash" />
                      </button>
                    </span>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </FolderPageFrame>
  );
}
