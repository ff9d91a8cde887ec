import { normalizeAppError, reportAppError } from "../../bridge/errors";
import { invoke } from "../../shell";

export interface NamedRecord {
  id: number;
  name: string | null;
}

const NOT_AVAILABLE = "This feature is not available yet";

/**
 * One of the lists the gallery reads on entry (groups, collections, people). A build whose
 * feature is not there yet leaves the list empty without the error display: the user did not ask
 * for it, and the feature's own actions still say it is missing when used. Every other failure is
 * shown as usual.
 */
export async function loadFolderList(cmd: string, args: Record<string, unknown>): Promise<NamedRecord[] | null> {
  try {
    const value = await invoke<unknown>(cmd, args);
    if (!Array.isArray(value)) return [];
    const seen = new Set<number>();
    return (value as NamedRecord[]).filter((record) => !seen.has(record.id) && seen.add(record.id));
  } catch (raw) {
    const error = normalizeAppError(raw);
    if (error.display_message !== NOT_AVAILABLE) reportAppError(error);
    return null;
  }
}
