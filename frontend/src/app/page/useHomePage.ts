// The home page's state and loaders, shared by its panels (folders, onboarding, settings).
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../bridge/invoke";
import { tx } from "../../i18n/keys";
import { useTranslation } from "../../i18n/LocalizationProvider";
import { invoke } from "../../shell";
import type { QueueStatus } from "../layout/queue";
import { useAppEvent } from "../layout/useAppEvent";
import { CLOUD_SYNC_NOT_ENABLED, credentialRefusal, type CredentialValidation } from "./accountModel";
import { useAccount } from "./useAccount";
import { anyModelLoading, type AppSettings, type DownloadProgress, type FolderRecord, type LocalModelStatus } from "./types";

import type { SyncStatusReply } from "./syncStatusFormat";

export type SyncStatus = SyncStatusReply;

export interface Integration {
  id: string;
  name: string;
  installed: boolean;
  connected: boolean;
  /** Its configuration file, when that exists but could not be read or parsed. */
  unreadable_config?: string;
}

export const PROMPT_DISMISSED_KEY = "assistant-connection-prompt-dismissed";

/** The integration the home page's prompt offers: the first installed one not yet connected. */
export function promptedIntegration(integrations: Integration[]): Integration | null {
  return integrations.find((integration) => integration.installed && !integration.connected) ?? null;
}

function rememberPromptDismissed(): void {
  try {
    localStorage.setItem(PROMPT_DISMISSED_KEY, "true");
  } catch {
    /* the prompt stays hidden for this page's life */
  }
}

export function useHomePage() {
  const { t } = useTranslation();
  const [folders, setFolders] = useState<FolderRecord[]>([]);
  // False until the first folder load has answered: the cards and what follows them are drawn
  // together then, so nothing already on screen moves when the list arrives.
  const [foldersLoaded, setFoldersLoaded] = useState(false);
  const [photosSupported, setPhotosSupported] = useState(false);
  const [photosFolderIds, setPhotosFolderIds] = useState<number[]>([]);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const settingsRef = useRef<AppSettings | null>(null);
  const [modelStatus, setModelStatus] = useState<LocalModelStatus | null>(null);
  const [modelDownloading, setModelDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState<DownloadProgress | null>(null);
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  const [deviceName, setDeviceName] = useState("");
  const deviceNameRef = useRef("");
  const [integrations, setIntegrations] = useState<Integration[]>([]);
  const [integrationInProgress, setIntegrationInProgress] = useState<string | null>(null);
  const [integrationMessage, setIntegrationMessage] = useState("");
  const [copyMessage, setCopyMessage] = useState("");
  const [developerKey, setDeveloperKey] = useState("");
  const [accountBusy, setAccountBusy] = useState(false);
  const [accountMessage, setAccountMessage] = useState("");
  const account = useAccount();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [onboardingOpen, setOnboardingOpen] = useState(false);
  const [onboardingBusy, setOnboardingBusy] = useState(false);
  const [onboardingError, setOnboardingError] = useState("");
  const [promptDismissed, setPromptDismissed] = useState(true);

  const loadFolders = useCallback(async () => {
    try {
      setFolders(await invokeCommand<FolderRecord[]>("list_folders"));
    } catch {
      /* the list stays as it was */
    } finally {
      setFoldersLoaded(true);
    }
  }, []);

  // Called on the shell directly: the Photos bridge answers "unsupported" in this build, and a
  // failure here is not the user's concern.
  const loadPhotosStatus = useCallback(async () => {
    try {
      const status = await invoke<{ supported?: boolean; sources?: { folder_id: number }[] }>("apple_photos_request", { action: "status", args: {} });
      setPhotosSupported(status?.supported === true);
      setPhotosFolderIds((status?.sources ?? []).map((source) => source.folder_id));
    } catch {
      /* unchanged, nothing shown */
    }
  }, []);

  const loadModelStatus = useCallback(async (): Promise<LocalModelStatus | null> => {
    try {
      const status = await invokeCommand<LocalModelStatus>("get_local_model_status");
      setModelStatus(status);
      return status;
    } catch {
      return null;
    }
  }, []);

  const loadSettings = useCallback(async (): Promise<AppSettings | null> => {
    try {
      const read = await invokeCommand<AppSettings>("get_app_settings");
      settingsRef.current = read;
      setSettings(read);
      return read;
    } catch {
      return null;
    }
  }, []);

  const loadSyncStatus = useCallback(async (): Promise<SyncStatus | null> => {
    try {
      const status = await invokeCommand<SyncStatus>("get_sync_status");
      setSyncStatus(status);
      if (deviceNameRef.current === "" && typeof status?.device_name === "string") {
        deviceNameRef.current = status.device_name;
        setDeviceName(status.device_name);
      }
      return status;
    } catch {
      return null;
    }
  }, []);

  const loadIntegrations = useCallback(async () => {
    try {
      const list = await invokeCommand<Integration[]>("list_local_mcp_integrations");
      setIntegrations(Array.isArray(list) ? list : []);
    } catch {
      setIntegrations([]);
    }
  }, []);

  const loadUserInfo = account.loadUserInfo;

  /** Sends the whole record last read with the patch's fields replaced. */
  const saveSettings = useCallback(
    async (patch: Partial<AppSettings>): Promise<boolean> => {
      const base = settingsRef.current;
      if (!base) return false;
      try {
        await invokeCommand("update_app_settings", { settings: { ...base, ...patch } });
      } catch {
        return false;
      }
      await loadSettings();
      await loadModelStatus();
      await loadSyncStatus();
      return true;
    },
    [loadSettings, loadModelStatus, loadSyncStatus],
  );

  const enableCloudSync = useCallback(async () => {
    if (!settingsRef.current) return;
    setAccountBusy(true);
    setAccountMessage("");
    const couldNotEnable = t(CLOUD_SYNC_NOT_ENABLED);
    try {
      const validate = async (invalid: string): Promise<boolean> => {
        const refusal = credentialRefusal(await invokeCommand<CredentialValidation>("validate_remote_app_key"), invalid);
        if (refusal !== null) setAccountMessage(t(refusal));
        return refusal === null;
      };
      try {
        const key = developerKey.trim();
        if (account.status?.connected === true) {
          if (!(await validate(tx("The connected account is no longer valid.")))) return;
        } else if (key !== "") {
          await invokeCommand("set_app_key", { appKey: key });
          account.setHasKey(true);
          setDeveloperKey("");
        } else if (account.hasKey) {
          if (!(await validate(tx("The saved app key is no longer valid. Enter a new key.")))) return;
        } else {
          setAccountMessage(t("Connect a Zelm account or save a developer key before enabling cloud sync."));
          return;
        }
      } catch {
        setAccountMessage(couldNotEnable);
        return;
      }
      if (!(await saveSettings({ cloud_sync_enabled: true }))) return;
      try {
        await invokeCommand("resume_pending_indexing");
      } catch {
        setAccountMessage(couldNotEnable);
        return;
      }
      await loadUserInfo();
      await loadSyncStatus();
    } finally {
      setAccountBusy(false);
    }
  }, [t, developerKey, account, saveSettings, loadUserInfo, loadSyncStatus]);

  const disableCloudSync = useCallback(async () => {
    setAccountBusy(true);
    setAccountMessage("");
    try {
      await saveSettings({ cloud_sync_enabled: false });
    } finally {
      setAccountBusy(false);
    }
  }, [saveSettings]);

  const toggleIntegration = useCallback(
    async (integration: Integration) => {
      setIntegrationInProgress(integration.id);
      setIntegrationMessage("");
      try {
        await invokeCommand(integration.connected ? "disconnect_local_mcp_integration" : "connect_local_mcp_integration", {
          integrationId: integration.id,
        });
        await loadIntegrations();
        if (!integration.connected) {
          rememberPromptDismissed();
          setPromptDismissed(true);
        }
        setIntegrationMessage(
          integration.connected
            ? t("{{name}} disconnected.", { name: integration.name })
            : t("{{name}} connected. Restart it now so it loads Zelm's current MCP tool schema.", { name: integration.name }),
        );
      } catch {
        /* shown by the error display; the list stays as it was */
      } finally {
        setIntegrationInProgress(null);
      }
    },
    [t, loadIntegrations],
  );

  const dismissPrompt = useCallback(() => {
    rememberPromptDismissed();
    setPromptDismissed(true);
  }, []);

  const copyRemoteUrl = useCallback(
    async (url: string) => {
      try {
        await navigator.clipboard.writeText(url);
        setCopyMessage(t("Copied"));
      } catch {
        setCopyMessage(t("Select the URL and copy it manually."));
      }
    },
    [t],
  );

  const openLogFile = useCallback(async () => {
    try {
      await invokeCommand("open_log_file");
    } catch {
      /* shown by the error display */
    }
  }, []);

  useEffect(() => {
    let alive = true;
    void loadFolders();
    void loadPhotosStatus();
    void loadModelStatus();
    void loadIntegrations();
    void loadSyncStatus();
    try {
      setPromptDismissed(localStorage.getItem(PROMPT_DISMISSED_KEY) === "true");
    } catch {
      setPromptDismissed(false);
    }
    void loadSettings().then((read) => {
      if (read?.cloud_sync_enabled) void loadUserInfo();
    });
    invokeCommand<boolean>("should_show_onboarding").then(
      (show) => {
        if (show === true && alive) setOnboardingOpen(true);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [loadFolders, loadPhotosStatus, loadModelStatus, loadIntegrations, loadSyncStatus, loadSettings, loadUserInfo]);

  useAppEvent<DownloadProgress>("download-progress", (payload) =>
    setDownloadProgress({ filename: payload?.filename, downloaded: payload?.downloaded, total: payload?.total }),
  );
  useAppEvent("folder-changed", () => void loadFolders());
  // The cards say why work stopped: read them again when the queue's own problem comes or goes,
  // and when it falls idle (a job that gave up leaves it then), not at every job.
  const queueShape = useRef("");
  useAppEvent<QueueStatus>("queue-status", (status) => {
    const idle = !status?.current_operation && !(status?.pending_count > 0);
    const shape = `${status?.problem?.display_message ?? ""}|${idle}`;
    if (shape === queueShape.current) return;
    queueShape.current = shape;
    void loadFolders();
  });
  // The page root re-sends the back end's sign-in event as a window event of the same name.
  useEffect(() => {
    const onAuthChanged = () => {
      void account.refreshAccount();
      void account.resumeIndexing().catch(() => {});
      void loadSyncStatus();
    };
    window.addEventListener("zelm-auth-changed", onAuthChanged);
    return () => window.removeEventListener("zelm-auth-changed", onAuthChanged);
  }, [account.refreshAccount, account.resumeIndexing, loadSyncStatus]);

  // Model status every second while a dialog that shows it is open and a model is loading.
  const pollModels = (settingsOpen || onboardingOpen) && anyModelLoading(modelStatus);
  useEffect(() => {
    if (!pollModels) return;
    const timer = window.setInterval(() => void loadModelStatus(), 1000);
    return () => window.clearInterval(timer);
  }, [pollModels, loadModelStatus]);

  // On opening App Settings, and when cloud sync changes while it is open.
  const cloudSync = settings?.cloud_sync_enabled === true;
  useEffect(() => {
    if (!settingsOpen) return;
    void loadIntegrations();
    void loadModelStatus();
    void loadSyncStatus();
  }, [settingsOpen, cloudSync, loadIntegrations, loadModelStatus, loadSyncStatus]);

  useEffect(() => {
    if (!settingsOpen || !cloudSync) return;
    const timer = window.setInterval(() => void loadSyncStatus(), 2000);
    return () => window.clearInterval(timer);
  }, [settingsOpen, cloudSync, loadSyncStatus]);

  return {
    folders,
    setFolders,
    foldersLoaded,
    photosSupported,
    photosFolderIds,
    settings,
    modelStatus,
    modelDownloading,
    setModelDownloading,
    downloadProgress,
    setDownloadProgress,
    syncStatus,
    deviceName,
    setDeviceName,
    integrations,
    integrationInProgress,
    integrationMessage,
    copyMessage,
    setCopyMessage,
    developerKey,
    setDeveloperKey,
    accountBusy,
    setAccountBusy,
    accountMessage,
    setAccountMessage,
    account,
    userInfo: account.userInfo,
    settingsOpen,
    setSettingsOpen,
    onboardingOpen,
    setOnboardingOpen,
    onboardingBusy,
    setOnboardingBusy,
    onboardingError,
    setOnboardingError,
    promptDismissed,
    dismissPrompt,
    enableCloudSync,
    disableCloudSync,
    toggleIntegration,
    copyRemoteUrl,
    loadFolders,
    loadPhotosStatus,
    loadModelStatus,
    loadSettings,
    loadSyncStatus,
    saveSettings,
    openLogFile,
  };
}

export type HomePageState = ReturnType<typeof useHomePage>;
