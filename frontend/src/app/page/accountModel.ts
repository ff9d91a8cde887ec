// The account state's rules and the reading of `kestrova://asset/<id>` links, apart from the
// page so they can be tried without one.
import { tx } from "../../i18n/keys";
import type { AppSettings } from "./types";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface OAuthSessionStatus {
  available?: boolean;
  connected?: boolean;
  method?: string | null;
  scopes?: string[] | null;
  setup_error?: string | null;
  /** What the user is told about the setup error, when it has a text of the dictionary. */
  setup_message?: string | null;
  setup_action?: string | null;
  /** Where the vault's key is kept: "secret_service", or "key_file" when no system keyring holds it. */
  credential_store?: string | null;
  /** The saved sign-in is there but this computer cannot unlock it; nothing can be saved until a new one starts. */
  vault_unreadable?: boolean;
}

export interface UserInfo {
  images_indexed?: number;
  videos_indexed?: number;
  indexing_credits_remaining?: number;
  search_credits_remaining?: number;
  reimagines_remaining?: number;
}

const MAX_ASSET_ID = 128;

/** The asset id of a `kestrova://asset/<id>` link, or null for anything else. */
export function assetIdOfLink(link: string): string | null {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol !== "kestrova:" || url.host !== "asset") return null;
  let id: string;
  try {
    id = decodeURIComponent(url.pathname.replace(/^\/+/, "")).trim();
  } catch {
    return null;
  }
  // Length in characters as the user reads them, not UTF-16 units.
  if (id === "" || [...id].length > MAX_ASSET_ID || id.includes("/")) return null;
  return id;
}

export interface SyncedAssetReply {
  availability?: string;
  media_type?: string;
  device_id?: string | null;
  device_name?: string | null;
  locator?: string | null;
}

/** The notice shown at the top of the window for an opened asset link; "" clears it. */
export function assetNotice(reply: SyncedAssetReply | null | undefined, t: Translate): string {
  switch (reply?.availability) {
    case "local":
      return reply.media_type === "video" ? t("Video opened from this device.") : t("Photo opened from this device.");
    case "remote": {
      if (reply.device_id === "cloud:onedrive") return t("Opened from OneDrive on this computer.");
      const device = reply.device_name || t("another device");
      if (reply.locator) {
        return t("This media item is stored on {{device}} at {{path}}. Open this chat on that device, then open the result again.", { device, path: reply.locator });
      }
      return t("This media item is stored on {{device}}. Open this chat on that device, then open the result again.", { device });
    }
    case "deleted":
      return t("This media item has been deleted from its owning device.");
    case "missing":
      return t("This media item is not in the local synced index yet. Sync this device and try again.");
    default:
      return "";
  }
}

/** Why "Disconnect account" must wait: cloud sync on, or a processing mode left on the cloud. */
export function disconnectBlocked(settings: AppSettings | null): boolean {
  if (!settings) return true;
  return settings.cloud_sync_enabled === true || !settings.use_local_search || !settings.use_local_indexing || !settings.use_local_face_detection;
}

export const DISCONNECT_BLOCKED_MESSAGE = tx("Disable cloud sync and enable local inference before disconnecting this account.");

/** The account box's first line. */
export function accountLine(status: OAuthSessionStatus | null, hasKey: boolean): string {
  if (status?.connected) return tx("Connected securely. Hosted inference and index sync use short-lived access tokens.");
  if (hasKey) return tx("Connected with a developer key. Browser sign-in is recommended.");
  return tx("Your local library and local inference work without an account. Connect an account to enable cloud index sync and hosted inference.");
}

export const VAULT_UNREADABLE_MESSAGE = tx(
  "The saved sign-in on this computer cannot be unlocked: its key is missing or belongs to another computer or user. Sign in again or save a developer key to start a new one.",
);
export const VAULT_REPLACE_QUESTION = tx("Start a new saved sign-in? The one that cannot be unlocked is moved aside in the library folder, not deleted.");

export const CLOUD_SYNC_NOT_ENABLED: string = tx("Cloud sync could not be enabled. Check the account and connection.");

export interface CredentialValidation {
  valid?: boolean;
  offline?: boolean;
  error?: string | null;
}

/**
 * Why `validate_remote_app_key`'s reply stops cloud sync from being switched on, or null when it
 * does not. A check that could not reach the service says nothing about the credential, so it
 * is not reported as an invalid one.
 */
export function credentialRefusal(reply: CredentialValidation | null | undefined, invalidText: string): string | null {
  if (reply?.valid === true) return null;
  if (reply?.offline === true) return CLOUD_SYNC_NOT_ENABLED;
  return reply?.error ? reply.error : invalidText;
}
