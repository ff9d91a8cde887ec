// The pages' one way to call a command: failures become a NormalizedAppError, shown once by the
// error display unless the call was made in the background and the cloud is merely unreachable.
import { invoke } from "../shell";
import { normalizeAppError, reportAppError } from "./errors";

export interface InvokeOptions {
  background?: boolean;
}

export async function invokeCommand<T = unknown>(
  name: string,
  args?: Record<string, unknown>,
  options: InvokeOptions = {},
): Promise<T> {
  try {
    return await invoke<T>(name, args ?? {});
  } catch (raw) {
    const error = normalizeAppError(raw);
    if (!(options.background && error.code === "remote_unavailable")) reportAppError(error);
    throw error;
  }
}

export function invokeInBackground<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  return invokeCommand<T>(name, args, { background: true });
}
