import { tx } from "../../i18n/keys";
import type { TOptions } from "../../i18n/translator";
import type { NormalizedAppError } from "../../bridge/errors";

export interface QueuedOperationStatus {
  id: string;
  operation_kind: string;
  folder_name?: string | null;
  name: string;
  description: string;
  status: "running" | "pending" | "waiting_for_connection" | string;
}

export interface QueueStatus {
  current_operation: QueuedOperationStatus | null;
  pending_count: number;
  pending_operations: QueuedOperationStatus[];
  /** Why the queue cannot write the library now; no work runs until it can. */
  problem?: NormalizedAppError | null;
}

export const EMPTY_QUEUE_STATUS: QueueStatus = { current_operation: null, pending_count: 0, pending_operations: [] };

const JOB_KINDS: Record<string, { name: string; description: string }> = {
  scan_folder: { name: tx("Scanning folder"), description: tx("Full scan of {{folder}}") },
  update_counts: { name: tx("Updating counts"), description: tx("Updating media counts for {{folder}}") },
  fill_image_embeddings: { name: tx("Indexing images"), description: tx("Generating image embeddings for {{folder}}") },
  fill_video_embeddings: { name: tx("Indexing videos"), description: tx("Generating video embeddings for {{folder}}") },
  fill_face_image_embeddings: { name: tx("Detecting faces"), description: tx("Detecting faces in images for {{folder}}") },
  fill_face_video_embeddings: { name: tx("Detecting faces in videos"), description: tx("Detecting faces in videos for {{folder}}") },
  update_image_clusters: { name: tx("Finding duplicates"), description: tx("Updating duplicate detection for {{folder}}") },
  extend_groups: { name: tx("Updating groups"), description: tx("Auto-assigning images to groups for {{folder}}") },
  extend_faces: { name: tx("Matching faces"), description: tx("Matching faces for {{folder}}") },
  process_file_changes: { name: tx("Processing file changes"), description: tx("Processing detected file changes in {{folder}}") },
};

type T = (key: string, options?: TOptions) => string;

/** The name and description the bar shows for one operation. */
export function describeOperation(operation: QueuedOperationStatus, t: T): { name: string; description: string } {
  const kind = JOB_KINDS[operation.operation_kind];
  const own = (text: string) => t(text, { defaultValue: text });
  if (!kind) return { name: own(operation.name ?? ""), description: own(operation.description ?? "") };
  const folder = operation.folder_name;
  return {
    name: t(kind.name),
    description: folder ? t(kind.description, { folder }) : own(operation.description ?? ""),
  };
}

/** The header's text when no operation is running. */
export function idleHeaderText(status: QueueStatus): string {
  const pending = status.pending_operations ?? [];
  return pending.length > 0 && pending.every((op) => op.status === "waiting_for_connection")
    ? tx("Waiting for connection")
    : tx("Processing...");
}
