import { useCallback, useState } from "react";
import { useAppEvent } from "../layout/useAppEvent";
import { cloudMediaShown, type CloudMediaShown } from "./cloudMedia";
import { ImageViewer } from "./ImageViewer";
import { VideoViewer } from "./VideoViewer";

/**
 * Shows the item the back end asks for with "open-cloud-media" (a link to a OneDrive item, a
 * remote "media.open", an assistant's open tool) over whatever page is shown. Mounted once by the
 * frame, so it listens on every route; each event replaces the item and starts at its index 0.
 */
export function CloudMediaHost() {
  const [shown, setShown] = useState<{ item: CloudMediaShown; index: number }>({ item: null, index: 0 });
  useAppEvent<unknown>("open-cloud-media", (payload) => setShown({ item: cloudMediaShown(payload), index: 0 }));
  const close = useCallback(() => setShown({ item: null, index: 0 }), []);
  const setIndex = useCallback((index: number) => setShown((current) => ({ ...current, index })), []);
  const ignore = useCallback(() => {}, []);

  const { item, index } = shown;
  if (item?.kind === "image") {
    const folderId = item.images[0].folder_id;
    return (
      <ImageViewer
        images={item.images}
        currentIndex={index}
        setCurrentIndex={setIndex}
        isOpen
        onClose={close}
        markSelected={ignore}
        refreshImages={close}
        folderId={typeof folderId === "number" ? folderId : undefined}
      />
    );
  }
  if (item?.kind === "video") {
    return <VideoViewer videos={item.videos} currentIndex={index} setCurrentIndex={setIndex} isOpen onClose={close} markSelected={ignore} refreshVideos={close} />;
  }
  return null;
}
