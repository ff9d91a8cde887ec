import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { popupMenu, videosListed, type MenuItem } from "../../shell";
import { useSearchParams } from "../layout/router";
import { ImageViewer } from "../media/ImageViewer";
import type { ImageRecord, VideoRecord } from "../media/types";
import { VideoViewer } from "../media/VideoViewer";
import { FolderPageFrame, scrollToTop, SidebarGroup } from "./FolderPageFrame";
import { altOf, recordThumbnail, SquareTile } from "./SquareTile";

type Tab = "images" | "videos";
const FAVORITES_PAGE = 36;

interface TabState<T> {
  page: number;
  items: T[];
  more: boolean;
}

export default function FavoritesPage() {
  const { t } = useTranslation();
  const folderId = Number(useSearchParams().get("id"));
  const [tab, setTab] = useState<Tab>("images");
  const [images, setImages] = useState<TabState<ImageRecord>>({ page: 0, items: [], more: true });
  const [videos, setVideos] = useState<TabState<VideoRecord>>({ page: 0, items: [], more: true });
  const [imageViewer, setImageViewer] = useState({ index: 0, open: false });
  const [videoViewer, setVideoViewer] = useState({ index: 0, open: false });
  const current = tab === "images" ? images : videos;

  const loadImages = useCallback(async () => {
    try {
      const list = await invokeCommand<ImageRecord[]>("get_favorite_images", { folderId, limit: FAVORITES_PAGE, offset: FAVORITES_PAGE * images.page });
      const items = Array.isArray(list) ? list : [];
      setImages((s) => ({ ...s, items, more: items.length === FAVORITES_PAGE }));
    } catch {
      // the previous list stays
    }
  }, [folderId, images.page]);

  const loadVideos = useCallback(async () => {
    try {
      const list = await invokeCommand<VideoRecord[]>("get_favorite_videos", { folderId, limit: FAVORITES_PAGE, offset: FAVORITES_PAGE * videos.page });
      const items = Array.isArray(list) ? list : [];
      setVideos((s) => ({ ...s, items, more: items.length === FAVORITES_PAGE }));
    } catch {
      // the previous list stays
    }
  }, [folderId, videos.page]);

  const load = tab === "images" ? loadImages : loadVideos;
  useEffect(() => {
    void load();
    scrollToTop();
  }, [load]);

  const listsVideos = tab === "videos" && videos.items.length > 0;
  useEffect(() => {
    if (listsVideos) videosListed();
  }, [listsVideos]);

  const setPage = (page: number) => (tab === "images" ? setImages((s) => ({ ...s, page })) : setVideos((s) => ({ ...s, page })));

  const imageMenu = (image: ImageRecord): MenuItem[] => [
    { id: "copy", text: t("Copy to clipboard"), action: () => void invokeCommand("copy_image_to_clipboard", { imagePath: image.path }).catch(() => {}) },
    {
      id: "unfavorite",
      text: t("Remove from favorites"),
      action: () => void invokeCommand("delete_image_from_favorites", { imageId: image.id }).then(() => loadImages(), () => {}),
    },
  ];
  const videoMenu = (video: VideoRecord): MenuItem[] => [
    { id: "open", text: t("Open in default app"), action: () => void invokeCommand("open_video", { path: video.path }).catch(() => {}) },
    {
      id: "unfavorite",
      text: t("Remove from favorites"),
      action: () => void invokeCommand("delete_video_from_favorites", { videoId: video.id }).then(() => loadVideos(), () => {}),
    },
  ];
  const show = (items: MenuItem[]) => void popupMenu(items).catch((error) => console.error("The context menu failed:", error));

  return (
    <FolderPageFrame
      heading={t("Favorites")}
      backHref={`/folder?id=${folderId}`}
      backLabel={t("Back to folder")}
      sidebar={
        <>
          <SidebarGroup label={t("Controls")}>
            <p className="help">{t("Double-click to view")}</p>
            <p className="help">{t("Right-click for context menu")}</p>
            <p className="help">{t("Ctrl+R to refresh")}</p>
          </SidebarGroup>
          <SidebarGroup label={t("Navigation")}>
            <div className="paging">
              <button type="button" className="secondary-button" disabled={current.page === 0} onClick={() => setPage(Math.max(0, current.page - 1))}>{t("Previous")}</button>
              <span>{t("Page {{page}}", { page: current.page + 1 })}</span>
              <button type="button" className="secondary-button" disabled={!current.more} onClick={() => setPage(current.page + 1)}>{t("Next")}</button>
            </div>
          </SidebarGroup>
        </>
      }
    >
      <div className="organise-main">
        <div className="gallery-tabs" role="tablist">
          {(["images", "videos"] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={tab === name} className="gallery-tab" onClick={() => setTab(name)}>
              {name === "images" ? t("Images") : t("Videos")}
            </button>
          ))}
        </div>
        <div className="square-grid" role="grid">
          {tab === "images"
            ? images.items.map((image, index) => (
                <SquareTile key={image.id} src={recordThumbnail(image)} alt={altOf(image)} onDoubleClick={() => setImageViewer({ open: true, index })} onContextMenu={() => show(imageMenu(image))} />
              ))
            : videos.items.map((video, index) => (
                <SquareTile key={video.id} src={recordThumbnail(video)} alt={altOf(video)} onDoubleClick={() => setVideoViewer({ open: true, index })} onContextMenu={() => show(videoMenu(video))} />
              ))}
        </div>
      </div>
      <ImageViewer
        images={images.items}
        currentIndex={imageViewer.index}
        setCurrentIndex={(index) => setImageViewer((v) => ({ ...v, index }))}
        isOpen={imageViewer.open}
        onClose={() => setImageViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(_event, image) => show(imageMenu(image))}
        refreshImages={() => void loadImages()}
        folderId={Number.isFinite(folderId) ? folderId : undefined}
      />
      <VideoViewer
        videos={videos.items}
        currentIndex={videoViewer.index}
        setCurrentIndex={(index) => setVideoViewer((v) => ({ ...v, index }))}
        isOpen={videoViewer.open}
        onClose={() => setVideoViewer((v) => ({ ...v, open: false }))}
        refreshVideos={() => void loadVideos()}
      />
    </FolderPageFrame>
  );
}
