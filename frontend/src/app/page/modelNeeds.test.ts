import { beforeAll, describe, expect, it } from "vitest";
import { loadLanguage, resources } from "../../i18n/dictionary";
import { LANGUAGE_CODES } from "../../i18n/languages";
import { Translator } from "../../i18n/translator";
import { folderModelProblem, folderWaitsForModels, keywordNeedsModels, modelProblemText, modelsMissing, modelsPlace } from "./modelNeeds";
import { modeModelProblem } from "./settingsModel";
import type { LocalModelStatus } from "./types";

// The page loads a language's table when it is chosen; these tests read several at once.
beforeAll(() => Promise.all(LANGUAGE_CODES.map(loadLanguage)));

const status = (present: { text?: boolean; image?: boolean; face?: boolean }): LocalModelStatus => ({
  text_encoder_loaded: false,
  tokenizer_loaded: false,
  model_files_exist: present.text ?? false,
  text_model_loading: false,
  image_encoder_loaded: false,
  image_model_files_exist: present.image ?? false,
  image_model_loading: false,
  face_detector_loaded: false,
  face_model_files_exist: present.face ?? false,
  face_model_loading: false,
});

describe("modelsMissing", () => {
  // Each feature answers for its own files only; an unknown status claims nothing.
  it.each([
    [status({}), [true, true, true]],
    [status({ text: true }), [false, true, true]],
    [status({ image: true }), [true, false, true]],
    [status({ face: true }), [true, true, false]],
    [status({ text: true, image: true, face: true }), [false, false, false]],
    [null, [false, false, false]],
  ] as const)("%j", (read, expected) => {
    expect((["text_search", "image_index", "faces"] as const).map((feature) => modelsMissing(read, feature))).toEqual(expected);
  });
});

describe("folderWaitsForModels", () => {
  it.each([
    [status({}), { images_count: 3, indexed_count: 0 }, true],
    [status({}), { images_count: 0, indexed_count: 0 }, false],
    [status({}), { images_count: 3, indexed_count: 3 }, false],
    [status({ text: true, face: true }), { images_count: 3, indexed_count: null }, true],
    [status({ image: true }), { images_count: 3, indexed_count: 0 }, false],
    [null, { images_count: 3, indexed_count: 0 }, false],
  ] as const)("%j %j", (read, folder, expected) => {
    expect(folderWaitsForModels(read, folder)).toBe(expected);
  });
});

describe("keywordNeedsModels", () => {
  // Without the text model a failed keyword vector is told as the missing models, whichever way it
  // failed (the hosted service without an account, or local search without its files); with the
  // model present, or for a failure of the group itself, the command's own message stands.
  const failure = (method_name: string) => ({ method_name, display_message: "Hosted text search requires a connected Zelm account", action: "" });
  it.each([
    [status({}), "get_text_embedding", true],
    [status({ image: true, face: true }), "initialize_local_embeddings", true],
    [status({ text: true }), "get_text_embedding", false],
    [status({}), "add_group_keyword", false],
    [null, "get_text_embedding", false],
  ] as const)("%j %s", (read, method, expected) => {
    expect(keywordNeedsModels(read, failure(method))).toBe(expected);
  });
});

describe("modelsPlace", () => {
  it.each([
    ["en", "→"],
    ["de", "→"],
    ["ar", "←"],
    ["he", "←"],
  ])("%s points along its reading direction: %s", (language, arrow) => {
    const i18n = new Translator(resources, language);
    expect(modelsPlace((key) => i18n.t(key))).toBe(`${i18n.t("App Settings")} ${arrow} ${i18n.t("Inference")}`);
  });
});

describe("model problems", () => {
  const broken = { kind: "unreadable", detail: "Protobuf parsing failed." };
  const narrow = { kind: "wrong_shape", detail: "gives 768 values" };
  const withProblems = (problems: Partial<LocalModelStatus>): LocalModelStatus => ({ ...status({ text: true, image: true, face: true }), ...problems });

  // A folder shows the image model's problem only while local indexing leaves pictures unindexed.
  it.each([
    [withProblems({ image_model_error: broken }), true, { images_count: 3, indexed_count: 0 }, broken],
    [withProblems({ image_model_error: broken }), false, { images_count: 3, indexed_count: 0 }, null],
    [withProblems({ image_model_error: broken }), true, { images_count: 3, indexed_count: 3 }, null],
    [withProblems({ text_model_error: broken }), true, { images_count: 3, indexed_count: 0 }, null],
    [null, true, { images_count: 3, indexed_count: 0 }, null],
  ] as const)("folder %#", (read, local, folder, expected) => {
    expect(folderModelProblem(read, local, folder)).toEqual(expected);
  });

  // Each settings row names the file that is wrong; face detection also depends on the image model.
  it.each([
    ["search", withProblems({ text_model_error: broken, image_model_error: narrow }), "tessel_text_encoder.onnx"],
    ["indexing", withProblems({ text_model_error: broken, image_model_error: narrow }), "tessel_image_encoder.onnx"],
    ["face", withProblems({ image_model_error: narrow }), "tessel_image_encoder.onnx"],
    ["face", withProblems({ image_model_error: narrow, face_model_error: broken }), "yolov12m-face.onnx"],
    ["indexing", withProblems({ face_model_error: broken }), null],
  ] as const)("%s row %#", (kind, read, file) => {
    expect(modeModelProblem(kind, read)?.file ?? null).toBe(file);
  });

  it("says what is wrong and the way out", () => {
    const t = (key: string, options?: Record<string, unknown>) => key.replace("{{file}}", String(options?.file ?? ""));
    expect(modelProblemText(broken, "m.onnx", t)).toBe(
      "The model file m.onnx cannot be used: it is damaged or incomplete. Download it again, or replace the file in the models folder of the library.",
    );
    expect(modelProblemText(narrow, "m.onnx", t)).toContain("is not the model Zelm needs");
  });
});
