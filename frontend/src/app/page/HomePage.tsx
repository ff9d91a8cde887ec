import { useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { ask, homeDir, openDialog } from "../../shell";
import { Link } from "../layout/router";
import { ActivityDialog } from "./ActivityDialog";
import { AppSettingsDialog } from "./AppSettingsDialog";
import { FolderCard } from "./FolderCard";
import { folderModelProblem, folderWaitsForModels } from "./modelNeeds";
import { EMPTY_FOLDER_FORM, FolderDialog, type FolderForm } from "./FolderDialog";
import { OnboardingDialog } from "./OnboardingDialog";
import { OneDrivePanel } from "./OneDrivePanel";
import { PhotosPanel } from "./PhotosPanel";
import { isPhotosSource, type FolderRecord } from "./types";
import { useHomePage } from "./useHomePage";
import { AccountSummary } from "./AccountSummary";
import { AssistantPrompt } from "./CloudSettings";
import { MediaNotice } from "./MediaNotice";
import { useAssetLinks } from "./useAssetLinks";
import { useAppEvent } from "../layout/useAppEvent";

function newFolderPlaceholder(path: string): FolderRecord {
  return {
    id: -1,
    path,
    name: null,
    indexing_status: "pending",
    images_count: 0,
    videos_count: 0,
    indexed_count: 0,
    to_optimize: false,
    max_side_size: 1920,
    detect_faces: false,
    non_repeating_groups: false,
  };
}

export default function HomePage() {
  const { t } = useTranslation();
  const home = useHomePage();
  const [editing, setEditing] = useState<FolderRecord | null>(null);
  const [form, setForm] = useState<FolderForm>(EMPTY_FOLDER_FORM);
  const [activityOpen, setActivityOpen] = useState(false);
  const [oneDriveOpen, setOneDriveOpen] = useState(false);
  const [photosOpen, setPhotosOpen] = useState(false);
  const [notice, setNotice] = useState("");
  useAssetLinks(setNotice);
  useAppEvent("zelm-auth-changed", () => window.dispatchEvent(new Event("zelm-auth-changed")));
  useAppEvent("zelm-auth-error", () => setNotice(t("Zelm account sign-in could not be completed.")));

  const isPhotos = (folder: FolderRecord) => isPhotosSource(folder, home.photosFolderIds);

  const resetDialog = () => {
    setEditing(null);
    setForm(EMPTY_FOLDER_FORM);
  };

  const addFolder = async () => {
    let picked: string | string[] | null;
    try {
      let start: string | undefined;
      try {
        start = await homeDir();
      } catch {
        start = undefined;
      }
      picked = await openDialog({ directory: true, multiple: false, defaultPath: start });
    } catch (error) {
      console.error("Failed to open the folder picker:", error);
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setEditing(newFolderPlaceholder(path));
    setForm({ ...EMPTY_FOLDER_FORM, path });
  };

  const editFolder = (folder: FolderRecord) => {
    setEditing(folder);
    setForm({
      name: folder.name ?? "",
      path: folder.path,
      optimize: isPhotos(folder) ? false : folder.to_optimize,
      maxSide: folder.max_side_size,
      detectFaces: folder.detect_faces,
      nonRepeatingGroups: folder.non_repeating_groups,
    });
  };

  const saveFolder = async () => {
    if (!editing) return;
    const maxSideSize = typeof form.maxSide === "number" ? form.maxSide : Number.NaN;
    if (!Number.isFinite(maxSideSize)) {
      window.alert(t("Max side size must be a number"));
      return;
    }
    const folderName = form.name.trim() === "" ? null : form.name.trim();
    try {
      if (editing.id === -1) {
        await invokeCommand("add_folder", {
          folderPath: editing.path,
          folderName,
          toOptimize: form.optimize,
          detectFaces: form.detectFaces,
          maxSideSize,
        });
      } else {
        const photos = isPhotos(editing);
        await invokeCommand("update_folder_settings", {
          folderId: editing.id,
          maxSideSize,
          toOptimize: photos ? false : form.optimize,
          folderPath: photos ? editing.path : form.path,
          folderName,
          detectFaces: form.detectFaces,
          nonRepeatingGroups: form.nonRepeatingGroups,
        });
      }
    } catch {
      return; // the dialog keeps everything the user entered
    }
    await home.loadFolders();
    resetDialog();
  };

  const refreshFolder = async (folder: FolderRecord) => {
    try {
      await invokeCommand("refresh_folder", { folderId: folder.id });
    } catch {
      return;
    }
    await home.loadFolders();
  };

  const deleteFolder = async (folder: FolderRecord) => {
    const photos = isPhotos(folder);
    let confirmed: boolean;
    try {
      confirmed = photos
        ? await ask(t("Remove this source from Zelm? Your Photos library will not be changed."), { title: t("Remove source"), kind: "warning" })
        : await ask(t("Are you sure you want to delete this folder?"), { title: t("Folder deletion"), kind: "warning" });
    } catch (error) {
      console.error("Failed to ask for confirmation:", error);
      return;
    }
    if (!confirmed) return;
    try {
      await invokeCommand("delete_folder", { folderId: folder.id });
    } catch {
      return;
    }
    home.setFolders((list) => list.filter((f) => f.id !== folder.id));
    if (photos) void home.loadPhotosStatus();
  };

  return (
    <div className="library-home">
      <header className="library-header">
        <h1>Kestrova</h1>
        <div className="header-actions">
          <button type="button" className="secondary-button" onClick={() => home.setSettingsOpen(true)}>
            {t("Settings")}
          </button>
          <button type="button" className="primary-button" onClick={addFolder}>
            {t("Add folder")}
          </button>
          <button type="button" className="secondary-button" onClick={() => setOneDriveOpen(true)}>
            OneDrive
          </button>
          {home.photosSupported && (
            <button type="button" className="secondary-button" onClick={() => setPhotosOpen(true)}>
              {t("Apple Photos")}
            </button>
          )}
        </div>
      </header>

      <MediaNotice text={notice} onDismiss={() => setNotice("")} />
      <AssistantPrompt home={home} />
      {home.userInfo && <AccountSummary info={home.userInfo} />}
      {home.foldersLoaded && (
        <>
          <section className="folder-list" aria-label={t("Folders")}>
            {home.folders.map((folder) => (
              <FolderCard
                key={folder.id}
                folder={folder}
                isPhotos={isPhotos(folder)}
                waitingForModels={!isPhotos(folder) && folderWaitsForModels(home.modelStatus, folder)}
                modelProblem={isPhotos(folder) ? null : folderModelProblem(home.modelStatus, home.settings?.use_local_indexing === true, folder)}
                onSettings={() => editFolder(folder)}
                onRefresh={() => void refreshFolder(folder)}
                onDelete={() => void deleteFolder(folder)}
              />
            ))}
          </section>

          <footer className="library-footer">
            <button type="button" className="secondary-button" onClick={() => setActivityOpen(true)}>
              {t("Activity and recovery")}
            </button>
            <Link className="secondary-button" href="/watermarks">
              {t("Watermarks")}
            </Link>
            <button type="button" className="secondary-button" onClick={() => void home.openLogFile()}>
              {t("Open log file")}
            </button>
          </footer>
        </>
      )}

      {editing && (
        <FolderDialog form={form} setForm={setForm} isNew={editing.id === -1} isPhotos={isPhotos(editing)} onSave={() => void saveFolder()} onClose={resetDialog} />
      )}
      {home.settingsOpen && <AppSettingsDialog home={home} />}
      {home.onboardingOpen && <OnboardingDialog home={home} />}
      {activityOpen && <ActivityDialog onClose={() => setActivityOpen(false)} photosSupported={home.photosSupported} />}
      {oneDriveOpen && <OneDrivePanel onClose={() => setOneDriveOpen(false)} onAdded={() => void home.loadFolders()} />}
      {photosOpen && (
        <PhotosPanel
          onClose={() => setPhotosOpen(false)}
          onSourcesChanged={() => {
            void home.loadFolders();
            void home.loadPhotosStatus();
          }}
        />
      )}
    </div>
  );
}
