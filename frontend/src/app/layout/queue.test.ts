import { describe, expect, it } from "vitest";
import { Translator } from "../../i18n/translator";
import { describeOperation, idleHeaderText, type QueuedOperationStatus } from "./queue";

const translator = new Translator({ en: {}, de: { "Scanning folder": "Ordner wird gescannt", "Backend job": "Hintergrundauftrag" } });
const op = (fields: Partial<QueuedOperationStatus>): QueuedOperationStatus => ({
  id: "1",
  operation_kind: "scan_folder",
  folder_name: "Holidays",
  name: "Scanning folder",
  description: "Full scan of /home/u/Holidays",
  status: "running",
  ...fields,
});

describe("describeOperation", () => {
  it.each<[string, string, Partial<QueuedOperationStatus>, { name: string; description: string }]>([
    ["known kind with a folder", "en", {}, { name: "Scanning folder", description: "Full scan of Holidays" }],
    ["known kind, translated", "de", {}, { name: "Ordner wird gescannt", description: "Full scan of Holidays" }],
    ["known kind without a folder name", "en", { folder_name: null }, { name: "Scanning folder", description: "Full scan of /home/u/Holidays" }],
    ["known kind with an empty folder name", "en", { folder_name: "" }, { name: "Scanning folder", description: "Full scan of /home/u/Holidays" }],
    ["unknown kind uses the back end's texts", "de", { operation_kind: "sync_cloud", name: "Backend job", description: "Some text" }, { name: "Hintergrundauftrag", description: "Some text" }],
  ])("%s", (_name, language, fields, expected) => {
    translator.changeLanguage(language);
    expect(describeOperation(op(fields), translator.t)).toEqual(expected);
  });
});

describe("idleHeaderText", () => {
  it.each<[string, QueuedOperationStatus[], string]>([
    ["all waiting", [op({ status: "waiting_for_connection" }), op({ id: "2", status: "waiting_for_connection" })], "Waiting for connection"],
    ["some pending", [op({ status: "waiting_for_connection" }), op({ id: "2", status: "pending" })], "Processing..."],
    ["count without rows", [], "Processing..."],
  ])("%s", (_name, pending, expected) => {
    expect(idleHeaderText({ current_operation: null, pending_count: Math.max(1, pending.length), pending_operations: pending })).toBe(expected);
  });
});
