import { startTransition, useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { popupMenu, type MenuItem } from "../../shell";
import { isEditableTarget } from "../layout/isEditableTarget";
import { useSearchParams } from "../layout/router";
import { useAppEvent } from "../layout/useAppEvent";
import { deleteMediaWithConfirmation } from "../media/deleteMedia";
import { ImageViewer } from "../media/ImageViewer";
import { thumbnailUrl } from "../media/mediaUrl";
import type { ImageRecord, MediaRecord, VideoRecord } from "../media/types";
import { VideoViewer } from "../media/VideoViewer";
import { MODEL_NOTICES, modelsMissing } from "../page/modelNeeds";
import { ModelsNotice, useLocalModelStatus } from "../page/ModelsNotice";
import { loadFolderList, type NamedRecord } from "./folderLists";
import { isTileSize, listFilters, mergeById, PAGE_SIZE, TILE_SIZES, type ListFilters, type TileSize } from "./galleryModel";
import { GallerySidebar } from "./GallerySidebar";
import { MediaGrid } from "./MediaGrid";
import { PickerDialog } from "./PickerDialog";
import { ReimagineDialog } from "../../components/ReimagineDialog";
import type { Reimagine } from "../../components/reimagineModel";

type Tab = "images" | "videos";

interface TabState<T> {
  items: T[];
  hasMore: boolean;
  /** The last page request failed; the grid waits for "Try again" instead of asking again. */
  failed: boolean;
  selection: number[];
  similar: T | null;
  /** What the grid last reported as drawn: the rows in view and one on each side. */
  visible: T[];
  /**
   * The filters and similar-to id that produced the list on screen: every further page is asked
   * for with these, whatever the sidebar's fields hold meanwhile. null before the first page.
   */
  query: TabQuery | null;
}

interface TabQuery {
  filters: ListFilters;
  similarId: number | null;
}

const EMPTY_TAB = { items: [], hasMore: true, failed: false, selection: [], similar: null, visible: [], query: null };

interface LoadOptions {
  reset: boolean;
  similarId: number | null;
  /**
   * The fields as the user applied them (Enter, "Apply Filters", a similar-to reference): the
   * list starts over with them. Without, a reload keeps the filters last applied.
   */
  apply?: ListFilters;
}

export default function GalleryPage() {
  const { t } = useTranslation();
  const params = useSearchParams();
  const folderId = Number(params.get("id"));
  const [tab, setTab] = useState<Tab>("images");
  const [images, setImages] = useState<TabState<ImageRecord>>(EMPTY_TAB);
  const [videos, setVideos] = useState<TabState<VideoRecord>>(EMPTY_TAB);
  const [loading, setLoading] = useState(false);
  const [searchText, setSearchText] = useState("");
  const models = useLocalModelStatus();
  // "Find similar" chosen without the models: said above the grid, where its result would be.
  const [similarWithoutModels, setSimilarWithoutModels] = useState(false);
  const [groups, setGroups] = useState<NamedRecord[]>([]);
  const [collections, setCollections] = useState<NamedRecord[]>([]);
  const [people, setPeople] = useState<NamedRecord[]>([]);
  const [peopleFilter, setPeopleFilter] = useState<NamedRecord[]>([]);
  const [startDate, setStartDate] = useState("");
  const [endDate, setEndDate] = useState("");
  const [picker, setPicker] = useState<"group" | "collection" | null>(null);
  const [imageViewer, setImageViewer] = useState({ open: false, index: 0 });
  const [videoViewer, setVideoViewer] = useState({ open: false, index: 0 });
  const [reimagine, setReimagine] = useState<{ open: boolean; image: ImageRecord | null; earlier: Reimagine[] }>({ open: false, image: null, earlier: [] });
  const [size, setSize] = useState<TileSize | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  // The dates' fields whose text names no day: the filters are not applied while one does.
  const [unreadable, setUnreadable] = useState({ start: false, end: false });
  const [dateErrors, setDateErrors] = useState({ start: false, end: false });

  // The latest state for handlers that outlive a drawing (events, menus, async steps).
  const state = useRef({ images, videos, searchText, peopleFilter, startDate, endDate, tab, unreadable });
  state.current = { images, videos, searchText, peopleFilter, startDate, endDate, tab, unreadable };
  // The filters the user last applied, for the reloads that apply nothing new (a changed folder,
  // a tab's first page): text still being typed never reaches a list.
  const applied = useRef<ListFilters>(listFilters({ searchText: "", startDate: "", endDate: "", peopleIds: [] }));
  // Each tab's latest reload: a page answering an older one belongs to a list no longer shown.
  const generation = useRef({ images: 0, videos: 0 });
  const resetting = useRef({ images: 0, videos: 0 });
  const running = useRef(0);

  const loadPage = useCallback(
    async (which: Tab, { reset, similarId, apply }: LoadOptions) => {
      const current = which === "images" ? state.current.images : state.current.videos;
      if (apply) applied.current = apply;
      // A further page continues the list's own query; without one yet (the grid's first ask),
      // the list starts with what was applied.
      const query: TabQuery = !reset && current.query ? current.query : { filters: applied.current, similarId };
      // A further page asked for while the list starts over would join the new list at the old
      // one's length.
      if (!reset && resetting.current[which] > 0) return;
      if (reset) generation.current[which] += 1;
      const asked = generation.current[which];
      if (reset) resetting.current[which] += 1;
      const term = query.filters.searchTerm;
      // A further page extends the list below the rows in view: it is drawn as a transition, which
      // the engine may interrupt, so that the frame of the thumbnails the user scrolled to is
      // painted first instead of waiting for the page's render. A list that starts over is drawn
      // at once.
      const draw = reset ? (change: () => void) => change() : startTransition;
      running.current += 1;
      setLoading(true);
      try {
        const page = await invokeCommand<MediaRecord[]>(which === "images" ? "list_images" : "list_videos", {
          folderId,
          offset: reset ? 0 : current.items.length,
          limit: PAGE_SIZE,
          searchTerm: term,
          ...(query.filters.startTimestamp !== undefined ? { startTimestamp: query.filters.startTimestamp } : {}),
          ...(query.filters.endTimestamp !== undefined ? { endTimestamp: query.filters.endTimestamp } : {}),
          [which === "images" ? "imageId" : "videoId"]: term === "" ? query.similarId : null,
          peopleIds: query.filters.peopleIds,
        });
        if (asked !== generation.current[which]) return;
        const list = Array.isArray(page) ? page : [];
        const update = <T extends MediaRecord>(tabState: TabState<T>): TabState<T> => {
          const items = mergeById(reset ? [] : tabState.items, list as T[]);
          // Only a selection needs the list's ids: with none, no set of every loaded id is made.
          const ids = tabState.selection.length > 0 ? new Set(items.map((item) => item.id)) : new Set<number>();
          // A reload without the similar-to id drops the reference too, so the thumbnail shown and
          // the pages that follow come from the query that produced the first page.
          const similar = reset && similarId === null ? null : tabState.similar;
          return { ...tabState, items, similar, query, failed: false, selection: tabState.selection.filter((id) => ids.has(id)), hasMore: list.length === PAGE_SIZE };
        };
        draw(() => {
          if (which === "images") setImages(update);
          else setVideos(update);
        });
      } catch {
        if (asked !== generation.current[which]) return;
        // The error display has shown it; the lists stay as they were.
        const failed = <T extends MediaRecord>(tabState: TabState<T>): TabState<T> => ({ ...tabState, failed: true });
        if (which === "images") setImages(failed);
        else setVideos(failed);
      } finally {
        if (reset) resetting.current[which] -= 1;
        running.current -= 1;
        // Loading ends with the last request running, not with the first to answer, and with the
        // page it brought: ended before that page is drawn, it would let the grid ask again for
        // the same rows.
        if (running.current === 0) draw(() => setLoading(false));
      }
    },
    [folderId],
  );

  /**
   * The sidebar's fields as they are now, or null (with the unreadable date fields marked) when a
   * date field holds text that names no day: nothing is applied until it is mended or cleared.
   */
  const fieldsToApply = (): ListFilters | null => {
    const now = state.current;
    if (now.unreadable.start || now.unreadable.end) {
      setDateErrors({ ...now.unreadable });
      return null;
    }
    setDateErrors({ start: false, end: false });
    return listFilters({ searchText: now.searchText, startDate: now.startDate, endDate: now.endDate, peopleIds: now.peopleFilter.map((person) => person.id) });
  };

  const loadLists = useCallback(async () => {
    const [g, c, p] = await Promise.all([
      loadFolderList("list_groups", { folderId }),
      loadFolderList("list_collections", { folderId, loadImages: false, limit: 1000, offset: 0 }),
      loadFolderList("list_faces", { folderId }),
    ]);
    if (g) setGroups(g);
    if (c) setCollections(c);
    if (p) setPeople(p);
  }, [folderId]);

  // The images tab's first page is asked for beside the settings rather than after them: the
  // request does not depend on the tile size, and the grid, drawn once the size is known, finds it
  // loading (or loaded) and does not ask again. Once per page: every later page is the grid's.
  const firstPageAsked = useRef(false);
  useEffect(() => {
    if (firstPageAsked.current) return;
    firstPageAsked.current = true;
    void loadPage("images", { reset: false, similarId: null });
  }, [loadPage]);

  useEffect(() => {
    let live = true;
    invokeCommand<{ gallery_size?: unknown }>("get_app_settings")
      .then((settings) => live && setSize(isTileSize(settings?.gallery_size) ? settings.gallery_size : "md"))
      .catch(() => live && setSize("md"));
    void loadLists();
    return () => {
      live = false;
    };
  }, [loadLists]);

  useAppEvent<{ folder_id?: number }>("images-changed", (payload) => {
    if (payload?.folder_id === folderId) void loadPage("images", { reset: true, similarId: null });
  });
  useAppEvent<{ folder_id?: number }>("videos-changed", (payload) => {
    if (payload?.folder_id === folderId) void loadPage("videos", { reset: true, similarId: null });
  });
  useAppEvent("library-changed", () => void loadLists());

  const current = tab === "images" ? images : videos;
  const setCurrent = (tab === "images" ? setImages : setVideos) as (update: (s: TabState<MediaRecord>) => TabState<MediaRecord>) => void;
  const similarOf = (which: Tab) => (which === "images" ? state.current.images.similar : state.current.videos.similar)?.id ?? null;

  const applyFilters = (similarId: number | null) => {
    const apply = fieldsToApply();
    if (apply) void loadPage(tab, { reset: true, similarId, apply });
  };

  // Each tab's place in its list: the tabs share one scroller, which a switch would otherwise
  // leave where the other tab was (or at the top once the other list is shorter).
  const scrollPlace = useRef<Record<Tab, number>>({ images: 0, videos: 0 });
  const restoring = useRef<{ top: number; frames: number } | null>(null);
  useLayoutEffect(() => {
    const scroller = scrollRef.current;
    if (!scroller) return;
    restoring.current = { top: scrollPlace.current[tab], frames: 0 };
    let frame = 0;
    // The grid draws its height once it has measured its width: until then the place cannot be
    // reached. A few frames at most; a scroll by the user meanwhile wins.
    const restore = () => {
      const wanted = restoring.current;
      if (!wanted) return;
      if (scroller.scrollHeight - scroller.clientHeight >= wanted.top || wanted.frames > 120) {
        scroller.scrollTop = wanted.top;
        restoring.current = null;
        return;
      }
      wanted.frames += 1;
      frame = requestAnimationFrame(restore);
    };
    restore();
    const userScroll = () => {
      restoring.current = null;
    };
    scroller.addEventListener("wheel", userScroll, { passive: true });
    scroller.addEventListener("keydown", userScroll);
    return () => {
      cancelAnimationFrame(frame);
      restoring.current = null;
      scroller.removeEventListener("wheel", userScroll);
      scroller.removeEventListener("keydown", userScroll);
    };
  }, [tab]);

  const changeTab = (next: Tab) => {
    if (next !== tab && scrollRef.current) scrollPlace.current[tab] = scrollRef.current.scrollTop;
    setTab(next);
    setImages((s) => ({ ...s, selection: [] }));
    setVideos((s) => ({ ...s, selection: [] }));
    const target = next === "images" ? images : videos;
    if (target.items.length === 0) void loadPage(next, { reset: true, similarId: null });
  };

  const changeSearch = (text: string) => {
    setSearchText(text);
    if (text.trim() !== "") {
      setImages((s) => ({ ...s, similar: null }));
      setVideos((s) => ({ ...s, similar: null }));
    }
  };

  const similarOrNotice = (record: MediaRecord, which: Tab) => {
    if (record.is_indexed !== true && modelsMissing(models, "image_index")) setSimilarWithoutModels(true);
    else findSimilar(record, which);
  };

  const findSimilar = (record: MediaRecord, which: Tab) => {
    setSearchText("");
    if (which === "images") {
      setImages((s) => ({ ...s, similar: record as ImageRecord }));
      setVideos((s) => ({ ...s, similar: null }));
    } else {
      setVideos((s) => ({ ...s, similar: record as VideoRecord }));
      setImages((s) => ({ ...s, similar: null }));
    }
    setTab(which);
    // The search text is cleared for this list; the other fields as last applied stay.
    void loadPage(which, { reset: true, similarId: record.id, apply: { ...applied.current, searchTerm: "" } });
  };

  const clearSimilar = () => {
    setCurrent((s) => ({ ...s, similar: null }));
    void loadPage(tab, { reset: true, similarId: null, apply: { ...applied.current } });
  };

  const toggleSelected = (which: Tab, id: number) => {
    const set = which === "images" ? setImages : setVideos;
    (set as (u: (s: TabState<MediaRecord>) => TabState<MediaRecord>) => void)((s) => ({
      ...s,
      selection: s.selection.includes(id) ? s.selection.filter((x) => x !== id) : [...s.selection, id],
    }));
  };

  const removeRecords = (which: Tab, ids: readonly number[]) => {
    const gone = new Set(ids);
    const set = (which === "images" ? setImages : setVideos) as (u: (s: TabState<MediaRecord>) => TabState<MediaRecord>) => void;
    set((s) => ({ ...s, items: s.items.filter((r) => !gone.has(r.id)), selection: s.selection.filter((id) => !gone.has(id)) }));
  };

  const deleteItems = async (which: Tab, ids: number[]): Promise<boolean> => {
    if (ids.length === 0) return false;
    try {
      const done = await deleteMediaWithConfirmation(which === "images" ? ids : [], which === "videos" ? ids : [], t);
      if (done) removeRecords(which, ids);
      return done;
    } catch {
      return false;
    }
  };

  const deleteSelection = (which: Tab) => void deleteItems(which, [...(which === "images" ? state.current.images : state.current.videos).selection]);

  const anyViewerOpen = imageViewer.open || videoViewer.open || reimagine.open;
  useEffect(() => {
    if (anyViewerOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        if (picker === "group") {
          event.preventDefault();
          event.stopPropagation();
          setPicker(null);
        }
        return;
      }
      if (event.key === "Delete") {
        if (isEditableTarget(event)) return;
        deleteSelection(state.current.tab);
        return;
      }
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a") {
        if (isEditableTarget(event)) return;
        event.preventDefault();
        // The tiles drawn in and next to the view, as the sidebar says: a loaded record the user
        // never scrolled to must not end up in a deletion planned from this selection.
        const which = state.current.tab;
        const set = (which === "images" ? setImages : setVideos) as (u: (s: TabState<MediaRecord>) => TabState<MediaRecord>) => void;
        set((s) => ({ ...s, selection: s.visible.map((item) => item.id) }));
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  const openReimagine = async (image: ImageRecord) => {
    let earlier: Reimagine[] = [];
    if (Number.isFinite(folderId)) {
      try {
        const groups = await invokeCommand<{ image: { id: number }; reimagines?: Reimagine[] }[]>("get_reimagines", { folderId });
        earlier = groups.find((group) => group.image?.id === image.id)?.reimagines ?? [];
      } catch {
        earlier = [];
      }
    }
    setReimagine({ open: true, image, earlier });
  };

  const showImageMenu = (_event: MouseEvent, image: ImageRecord, fromViewer: boolean) => {
    const closeViewer = () => fromViewer && setImageViewer((v) => ({ ...v, open: false }));
    const only = (then: () => void) => {
      closeViewer();
      setImages((s) => ({ ...s, selection: [image.id] }));
      then();
    };
    const items: MenuItem[] = [
      { id: "copy", text: t("Copy to clipboard"), action: () => void invokeCommand("copy_image_to_clipboard", { imagePath: image.path }).catch(() => {}) },
      { id: "reimagine", text: t("Reimagine"), action: () => { setImageViewer((v) => ({ ...v, open: false })); void openReimagine(image); } },
      { id: "open", text: t("Open in default app"), action: () => void invokeCommand("open_image", { path: image.path }).catch(() => {}) },
      { id: "similar", text: t("Find similar images"), enabled: image.is_indexed === true || modelsMissing(models, "image_index"), action: () => { closeViewer(); similarOrNotice(image, "images"); } },
      { id: "group", text: t("Add to group"), action: () => only(() => setPicker("group")) },
      { id: "collection", text: t("Add to collection"), action: () => only(() => setPicker("collection")) },
      { id: "favorite", text: t("Add to favorites"), action: () => { closeViewer(); void invokeCommand("add_image_to_favorites", { imageId: image.id }).catch(() => {}); } },
      {
        id: "delete",
        text: t("Delete"),
        action: () => void deleteItems("images", [image.id]).then((done) => done && closeViewer()),
      },
    ];
    if (!fromViewer) {
      const some = state.current.images.selection.length > 0;
      items.push(
        { id: "group-selected", text: t("Add selected to group"), enabled: some, action: () => setPicker("group") },
        { id: "collection-selected", text: t("Add selected to collection"), enabled: some, action: () => setPicker("collection") },
        { id: "delete-selected", text: t("Delete selected images"), enabled: some, action: () => deleteSelection("images") },
        { id: "unselect", text: t("Unselect all"), enabled: some, action: () => setImages((s) => ({ ...s, selection: [] })) },
      );
    }
    void popupMenu(items).catch((error) => console.error("The context menu failed:", error));
  };

  const showVideoMenu = (_event: MouseEvent, video: VideoRecord, fromViewer: boolean) => {
    const closeViewer = () => fromViewer && setVideoViewer((v) => ({ ...v, open: false }));
    const items: MenuItem[] = [
      { id: "open", text: t("Open in default app"), action: () => void invokeCommand("open_video", { path: video.path }).catch(() => {}) },
      { id: "similar", text: t("Find similar videos"), enabled: video.is_indexed === true || modelsMissing(models, "image_index"), action: () => { closeViewer(); similarOrNotice(video, "videos"); } },
      {
        id: "collection",
        text: t("Add to collection"),
        action: () => {
          closeViewer();
          setVideos((s) => ({ ...s, selection: [video.id] }));
          setPicker("collection");
        },
      },
      { id: "favorite", text: t("Add to favorites"), action: () => { closeViewer(); void invokeCommand("add_video_to_favorites", { videoId: video.id }).catch(() => {}); } },
      { id: "delete", text: t("Delete"), action: () => void deleteItems("videos", [video.id]).then((done) => done && closeViewer()) },
    ];
    if (!fromViewer) {
      const some = state.current.videos.selection.length > 0;
      items.push(
        { id: "delete-selected", text: t("Delete selected videos"), enabled: some, action: () => deleteSelection("videos") },
        { id: "unselect", text: t("Unselect all"), enabled: some, action: () => setVideos((s) => ({ ...s, selection: [] })) },
      );
    }
    void popupMenu(items).catch((error) => console.error("The context menu failed:", error));
  };

  const pickGroup = async (group: NamedRecord) => {
    const selection = state.current.images.selection;
    if (selection.length === 0) return;
    try {
      for (const imageId of selection) await invokeCommand("add_image_to_group", { groupId: group.id, imageId });
    } catch {
      return; // the loop stops at the failing item; selection and picker stay
    }
    setImages((s) => ({ ...s, selection: [] }));
    setPicker(null);
  };

  const pickCollection = async (collection: NamedRecord) => {
    const { images: imageState, videos: videoState } = state.current;
    try {
      if (imageState.selection.length > 0) {
        for (const imageId of imageState.selection) await invokeCommand("add_image_to_collection", { collectionId: collection.id, imageId });
        setImages((s) => ({ ...s, selection: [] }));
        setPicker(null);
      }
      if (videoState.selection.length > 0) {
        for (const videoId of videoState.selection) await invokeCommand("add_video_to_collection", { collectionId: collection.id, videoId });
        setVideos((s) => ({ ...s, selection: [] }));
        setPicker(null);
      }
    } catch {
      // stops at the failing item
    }
  };

  const create = async (cmd: "create_group" | "create_collection", name: string) => {
    try {
      await invokeCommand(cmd, { folderId, name });
    } catch {
      return false;
    }
    const list = await loadFolderList(cmd === "create_group" ? "list_groups" : "list_collections", cmd === "create_group" ? { folderId } : { folderId, loadImages: false, limit: 1000, offset: 0 });
    if (list) (cmd === "create_group" ? setGroups : setCollections)(list);
    return true;
  };

  const onLoadMore = useCallback(() => {
    const which = state.current.tab;
    void loadPage(which, { reset: false, similarId: similarOf(which) });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loadPage]);
  const onVisibleItemsChange = useCallback((visible: MediaRecord[]) => {
    const set = (state.current.tab === "images" ? setImages : setVideos) as (u: (s: TabState<MediaRecord>) => TabState<MediaRecord>) => void;
    set((s) => ({ ...s, visible }));
  }, []);

  const tileSize = size ?? "md";
  const sizeIndex = TILE_SIZES.indexOf(tileSize);

  return (
    <div className="gallery-page">
      <GallerySidebar
        folderId={folderId}
        tab={tab}
        loading={loading}
        searchText={searchText}
        onSearchText={changeSearch}
        onSearchEnter={() => applyFilters(null)}
        people={people}
        peopleFilter={peopleFilter}
        onPeopleFilter={setPeopleFilter}
        startDate={startDate}
        endDate={endDate}
        onStartDate={(iso, readable) => {
          setStartDate(iso);
          setUnreadable((u) => ({ ...u, start: !readable }));
          if (readable) setDateErrors((e) => ({ ...e, start: false }));
        }}
        onEndDate={(iso, readable) => {
          setEndDate(iso);
          setUnreadable((u) => ({ ...u, end: !readable }));
          if (readable) setDateErrors((e) => ({ ...e, end: false }));
        }}
        dateErrors={dateErrors}
        similarThumbnail={current.similar ? thumbnailUrlOrNull(current.similar) : undefined}
        onClearSimilar={clearSimilar}
        onApply={() => applyFilters(similarOf(tab))}
      />
      <section className="gallery-area">
        <div className="gallery-toolbar">
          <div className="gallery-tabs" role="tablist">
            {(["images", "videos"] as const).map((name) => (
              <button key={name} type="button" role="tab" aria-selected={tab === name} className="gallery-tab" onClick={() => changeTab(name)}>
                {name === "images" ? t("Images") : t("Videos")}
              </button>
            ))}
          </div>
          <label className="size-slider">
            <span className="grid-icon small" aria-hidden="true" />
            <input type="range" min={0} max={3} step={1} value={sizeIndex} aria-label={t("Tile size")} onChange={(event) => setSize(TILE_SIZES[Number(event.target.value)])} />
            <span className="grid-icon large" aria-hidden="true" />
          </label>
        </div>
        {searchText.trim() !== "" && modelsMissing(models, "text_search") && <ModelsNotice message={MODEL_NOTICES.search} />}
        {similarWithoutModels && <ModelsNotice message={MODEL_NOTICES.similar} />}
        <div className="gallery-scroll" ref={scrollRef}>
          {size !== null && (
            <MediaGrid<MediaRecord>
              key={tab}
              items={current.items}
              selectedIds={current.selection}
              hasMore={current.hasMore}
              isLoading={loading}
              loadFailed={current.failed}
              onItemClick={(item) => toggleSelected(tab, item.id)}
              onItemDoubleClick={(item) => {
                const at = current.items.findIndex((r) => r.id === item.id);
                if (tab === "images") setImageViewer({ open: true, index: at });
                else setVideoViewer({ open: true, index: at });
              }}
              onItemContextMenu={(event, item) => (tab === "images" ? showImageMenu(event, item as ImageRecord, false) : showVideoMenu(event, item as VideoRecord, false))}
              onLoadMore={onLoadMore}
              onVisibleItemsChange={onVisibleItemsChange}
              scrollRef={scrollRef}
              size={tileSize}
            />
          )}
        </div>
      </section>

      <ImageViewer
        images={images.items}
        currentIndex={imageViewer.index}
        setCurrentIndex={(index) => setImageViewer((v) => ({ ...v, index }))}
        isOpen={imageViewer.open}
        onClose={() => setImageViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(event, image) => showImageMenu(event, image, true)}
        markSelected={(image) => toggleSelected("images", image.id)}
        refreshImages={(image) => removeRecords("images", [image.id])}
        folderId={Number.isFinite(folderId) ? folderId : undefined}
        onPersonCreated={() => void loadLists()}
      />
      <VideoViewer
        videos={videos.items}
        currentIndex={videoViewer.index}
        setCurrentIndex={(index) => setVideoViewer((v) => ({ ...v, index }))}
        isOpen={videoViewer.open}
        onClose={() => setVideoViewer((v) => ({ ...v, open: false }))}
        showContextMenu={(event, video) => showVideoMenu(event, video, true)}
        markSelected={(video) => toggleSelected("videos", video.id)}
        refreshVideos={(video) => removeRecords("videos", [video.id])}
      />
      {reimagine.image && (
        <ReimagineDialog image={reimagine.image} reimagines={reimagine.earlier} startIndex={0} isOpen={reimagine.open} onClose={() => setReimagine((r) => ({ ...r, open: false }))} />
      )}
      {picker === "group" && (
        <PickerDialog
          title={t("Select Group")}
          entries={groups}
          placeholder={t("Enter new group name")}
          createLabel={t("Create New Group")}
          onPick={(group) => void pickGroup(group)}
          onCreate={(name) => create("create_group", name)}
          onClose={() => setPicker(null)}
        />
      )}
      {picker === "collection" && (
        <PickerDialog
          title={t("Select Collection")}
          entries={collections}
          placeholder={t("Enter new collection name")}
          createLabel={t("Create New Collection")}
          onPick={(collection) => void pickCollection(collection)}
          onCreate={(name) => create("create_collection", name)}
          onClose={() => setPicker(null)}
        />
      )}
    </div>
  );
}

function thumbnailUrlOrNull(record: MediaRecord): string | null {
  try {
    return thumbnailUrl(record);
  } catch {
    return null;
  }
}

