import { describe, expect, it } from "vitest";
import { localAllowed, modelMissing } from "./settingsModel";
import { ensureLocalModels } from "./OnboardingDialog";
import { folderStatusLabel, type LocalModelStatus } from "./types";

const status = (fields: Partial<LocalModelStatus>): LocalModelStatus => ({
  text_encoder_loaded: false, tokenizer_loaded: false, model_files_exist: false, text_model_loading: false,
  image_encoder_loaded: false, image_model_files_exist: false, image_model_loading: false,
  face_detector_loaded: false, face_model_files_exist: false, face_model_loading: false, ...fields,
});

describe("inference modes", () => {
  it("offers local face detection only with both the image and the face model", () => {
    const imageOnly = status({ image_model_files_exist: true });
    expect(localAllowed("indexing", imageOnly)).toBe(true);
    expect(localAllowed("face", imageOnly)).toBe(false);
    expect(modelMissing("face", imageOnly)).toBe(true);
    expect(localAllowed("face", status({ face_model_files_exist: true }))).toBe(false);
    expect(modelMissing("face", status({ face_model_files_exist: true }))).toBe(false);
  });
});

describe("ensureLocalModels", () => {
  it.each<[string, Partial<LocalModelStatus>, string[]]>([
    ["nothing loaded", {}, ["download_local_model", "download_local_image_model", "download_local_face_model"]],
    ["everything loaded", { text_encoder_loaded: true, tokenizer_loaded: true, image_encoder_loaded: true, face_detector_loaded: true }, []],
    ["files present but not loaded are downloaded again", { model_files_exist: true, image_model_files_exist: true, text_encoder_loaded: true }, ["download_local_model", "download_local_image_model", "download_local_face_model"]],
    ["only the face model missing", { text_encoder_loaded: true, tokenizer_loaded: true, image_encoder_loaded: true }, ["download_local_face_model"]],
  ])("%s", async (_name, fields, downloads) => {
    const calls: string[] = [];
    await ensureLocalModels(async (name) => {
      calls.push(name);
      return name === "get_local_model_status" ? status(fields) : null;
    });
    expect(calls).toEqual(["get_local_model_status", ...downloads]);
  });
});

describe("folder status badge", () => {
  it.each([
    ["ready", "Ready"],
    ["processing", "Processing"],
    ["pending", "Processing"],
    ["indexing started", "Processing"],
    ["unavailable", "Drive not connected"],
    ["failed", "Needs attention"],
    ["", "Needs attention"],
  ])("%s → %s", (input, expected) => {
    expect(folderStatusLabel(input)).toBe(expected);
  });
});
