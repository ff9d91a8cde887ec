import { lazy, Suspense, useEffect, type ComponentType, type LazyExoticComponent } from "react";
import { ErrorProvider } from "../../components/ErrorProvider";
import { LocalizationProvider, useTranslation } from "../../i18n/LocalizationProvider";
import { CloudMediaHost } from "../media/CloudMediaHost";
import { QueueStatusBar } from "./QueueStatusBar";
import { RouterProvider, useLocation } from "./router";
import { UpdateBanner } from "./UpdateBanner";

const HomePage = lazy(() => import("../page/HomePage"));
const GalleryPage = lazy(() => import("../gallery/GalleryPage"));
const CollectionsPage = lazy(() => import("../organise/CollectionsPage"));
const CollectionPage = lazy(() => import("../organise/CollectionPage"));
const GroupsPage = lazy(() => import("../organise/GroupsPage"));
const GroupPage = lazy(() => import("../organise/GroupPage"));
const FacesPage = lazy(() => import("../organise/FacesPage"));
const FavoritesPage = lazy(() => import("../organise/FavoritesPage"));
const DuplicatesPage = lazy(() => import("../organise/DuplicatesPage"));
const ReimaginesPage = lazy(() => import("../organise/ReimaginesPage"));
const WatermarksPage = lazy(() => import("../organise/WatermarksPage"));

const ROUTES: Record<string, LazyExoticComponent<ComponentType>> = {
  "/": HomePage,
  "/index.html": HomePage,
  "/folder": GalleryPage,
  "/folder/collections": CollectionsPage,
  "/folder/collection": CollectionPage,
  "/folder/groups": GroupsPage,
  "/folder/group": GroupPage,
  "/folder/faces": FacesPage,
  "/folder/favorites": FavoritesPage,
  "/folder/duplicates": DuplicatesPage,
  "/folder/reimagines": ReimaginesPage,
  "/watermarks": WatermarksPage,
};

function routeKey(pathname: string): string {
  const trimmed = pathname.length > 1 ? pathname.replace(/\/$/, "") : pathname;
  return trimmed.endsWith(".html") && trimmed !== "/index.html" ? trimmed.slice(0, -5) : trimmed;
}

export function NotFoundPage() {
  useEffect(() => {
    const previous = document.title;
    document.title = "404: This page could not be found.";
    return () => {
      document.title = previous;
    };
  }, []);
  return (
    <div className="not-found">
      <h1>404</h1>
      <p>This page could not be found.</p>
    </div>
  );
}

function LoadingFallback() {
  const { t } = useTranslation();
  return <div className="loading-fallback">{t("Loading...")}</div>;
}

function RoutedPage() {
  const { pathname } = useLocation();
  const Page = ROUTES[routeKey(pathname)];
  if (!Page) return <NotFoundPage />;
  return (
    <Suspense fallback={<LoadingFallback />}>
      <Page />
    </Suspense>
  );
}

export function App() {
  return (
    <LocalizationProvider>
      <ErrorProvider>
        <RouterProvider>
          <QueueStatusBar />
          <div id="root" className="page-area">
            <RoutedPage />
            <UpdateBanner />
            <CloudMediaHost />
          </div>
        </RouterProvider>
      </ErrorProvider>
    </LocalizationProvider>
  );
}
