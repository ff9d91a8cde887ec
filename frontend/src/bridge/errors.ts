import { tx } from "../i18n/keys";

// The front end's one error shape and the bus that carries failures to the error display.

export interface NormalizedAppError {
  code?: "remote_unavailable";
  method_name: string;
  display_message: string;
  action: string;
  /** The values of the texts' {{placeholders}}, filled in after translation. */
  values?: Record<string, string>;
}

export const DEFAULT_DISPLAY_MESSAGE: string = tx("An unexpected error occurred");
export const DEFAULT_ACTION: string = tx("Please try again or contact support if the problem persists");

function defaultRecord(displayMessage = DEFAULT_DISPLAY_MESSAGE): NormalizedAppError {
  return { method_name: "unknown", display_message: displayMessage, action: DEFAULT_ACTION };
}

function parseIfText(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function fromErrorObject(value: Record<string, unknown>): NormalizedAppError {
  const record: NormalizedAppError = {
    method_name: value.method_name === undefined || value.method_name === null ? "unknown" : String(value.method_name),
    display_message: value.display_message as string,
    action: value.action === undefined || value.action === null ? DEFAULT_ACTION : String(value.action),
  };
  if (value.code === "remote_unavailable") record.code = "remote_unavailable";
  if (isObject(value.values)) {
    const values: Record<string, string> = {};
    for (const [name, text] of Object.entries(value.values)) if (typeof text === "string") values[name] = text;
    record.values = values;
  }
  return record;
}

/** Reads any failure of a shell call or a script into a NormalizedAppError; never throws. */
export function normalizeAppError(raw: unknown): NormalizedAppError {
  const value = parseIfText(raw);
  if (isObject(value)) {
    if (typeof value.display_message === "string") return fromErrorObject(value);
    if ("payload" in value) {
      const payload = parseIfText(value.payload);
      if (isObject(payload) && typeof payload.display_message === "string") return fromErrorObject(payload);
    }
    if (typeof value.message === "string") return defaultRecord(value.message);
    return defaultRecord();
  }
  if (typeof value === "string" && value.trim() !== "") return defaultRecord(value);
  return defaultRecord();
}

export function isNormalizedAppError(value: unknown): value is NormalizedAppError {
  return isObject(value) && typeof value.display_message === "string" && typeof value.method_name === "string";
}

type ErrorHandler = (error: NormalizedAppError) => void;
let slot: ErrorHandler | null = null;

export function setAppErrorHandler(handler: ErrorHandler): void {
  slot = handler;
}

export function clearAppErrorHandler(handler: ErrorHandler): void {
  if (slot === handler) slot = null;
}

export function reportAppError(error: NormalizedAppError): void {
  if (slot) slot(error);
  else console.error("Unhandled app error", error);
}

/** Tells the user that a panel of a feature outside this build cannot open yet. */
export function reportUnavailableFeature(methodName: string): void {
  reportAppError({ method_name: methodName, display_message: "This feature is not available yet", action: "Please update the application" });
}
