import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain script without type declarations
import { backendKeys, backendTexts, checkLanguages, cppConstants, frontendKeys } from "./check-dictionaries.mjs";

describe("text extraction", () => {
  it("finds the display text and hint of the back end's error constructors and job names", () => {
    const cpp = `
      // app_error_from_io(e, "commented", {}, "log", "Not this", "Nor this")
      return app_error_from_sqlite(e.what(), "add_folder", {{"path", p}}, "Failed to insert",
                                   "Could not add the folder " "to the library", kDefaultAction);
      auto e = make_app_error(cause, "m", {}, fmt::format("x {}", y), "Path not found",
                              "The specified folder could not be found");
      AppError{std::nullopt, "get_folder", "Could not find the requested folder", std::string(kDefaultAction)};
      return remote_request_error(cause, "get_user_info", "There is an issue with the server connection", hint);
      submit_operation(queue, OperationKind::scan(id), 0, "Scanning folder", "Full scan of " + name);
      err.display_message = "Assigned text";
      auto dynamic = app_error_from_io(e, "m", {}, "l", message, "Literal hint");
    `;
    expect(backendKeys(cpp, { kDefaultAction: "Please try again or restart the application" })).toEqual([
      "Could not add the folder to the library",
      "Please try again or restart the application",
      "Path not found",
      "The specified folder could not be found",
      "Could not find the requested folder",
      "Please try again or restart the application",
      "There is an issue with the server connection",
      "Scanning folder",
      "Assigned text",
      "Literal hint",
    ]);
  });

  it.each([
    ["a database failure's texts", 'return db::to_app_error(e, "get_x", {}, "log", "Unable to get x", "Try later");', {}, ["Unable to get x", "Try later"]],
    ["the default hint of a database failure", 'db::to_app_error(e, "m", {}, "log", "Shown", kDefaultAction);', { kDefaultAction: "Default hint" }, ["Shown", "Default hint"]],
    ["a constant of the file", 'constexpr std::string_view kShown = "From a constant";\nmake_app_error(c, "m", {}, "l", kShown, "Hint");', undefined, ["From a constant", "Hint"]],
    ["a qualified constant of another file", 'make_app_error(c, "m", {}, "l", queue::kWaiting, std::string(kHint));', { kWaiting: "Waiting for connection", kHint: "Hint" }, ["Waiting for connection", "Hint"]],
    ["both sides of a choice", 'const std::string display = photos ? "Photos item is unavailable" : "Cloud item is unavailable";', {}, ["Photos item is unavailable", "Cloud item is unavailable"]],
    ["designated initialisers", 'Failure f{.display = "Unable to update", .action = kDefaultAction};', { kDefaultAction: "Default hint" }, ["Unable to update", "Default hint"]],
    ["a search failure", 'return text_search_request_error(std::move(e), "Search failed", "Check the connection");', {}, ["Search failed", "Check the connection"]],
    ["a named record", 'static const AppError texts{std::nullopt, "begin", "Browser sign-in is unavailable", "Restart this app"};', {}, ["Browser sign-in is unavailable", "Restart this app"]],
    ["no text from an expression, a comparison or an empty literal", 'make_app_error(c, "m", {}, "l", message, hint); if (display == "x") {} error.display = "";', {}, []],
  ])("finds %s", (_name, cpp, constants, expected) => {
    expect(constants === undefined ? backendKeys(cpp) : backendKeys(cpp, constants)).toEqual(expected);
  });

  it("reads named text constants, with or without a size, braces or a namespace's inline", () => {
    const cpp = `
      inline constexpr std::string_view kDefaultAction = "Please try again";
      constexpr char kMessage[] = "Array " "joined";
      const std::string kBraced{"Braced"};
      constexpr int kNumber = 3;
      constexpr std::string_view kComputed = kMessage;
      auto notConstant = "x";
    `;
    expect(cppConstants(cpp)).toEqual({ kDefaultAction: "Please try again", kMessage: "Array joined", kBraced: "Braced" });
  });

  it("finds literal keys of t, tx and translateMessage but not of other calls or templates", () => {
    const tsx = 't("Save") + tx(\'Ready\') + translateMessage(`Close`) + format("No") + it("Not a key") + t(`x ${y}`) + i18n.t("Member")';
    expect(frontendKeys(tsx)).toEqual(["Save", "Ready", "Close"]);
  });
});

describe("the other languages against English", () => {
  const en = {
    Save: "Save",
    "Full scan of {{folder}}": "Full scan of {{folder}}",
    image: "{{count}} images",
    image_zero: "{{count}} images",
    image_one: "{{count}} image",
    image_two: "{{count}} images",
    image_few: "{{count}} images",
    image_many: "{{count}} images",
    image_other: "{{count}} images",
  };
  const ruComplete = {
    Save: "Сохранить",
    "Full scan of {{folder}}": "Полное сканирование {{folder}}",
    image: "{{count}} изображений",
    image_zero: "{{count}} изображений",
    image_one: "{{count}} изображение",
    image_two: "{{count}} изображения",
    image_few: "{{count}} изображения",
    image_many: "{{count}} изображений",
    image_other: "{{count}} изображения",
  };

  it.each([
    ["a complete table", "ru", ruComplete, ["ru"], []],
    ["a renamed placeholder", "de", { "Full scan of {{folder}}": "Vollständiger Scan von {{ordner}}" }, [], ["placeholders {ordner}, English has {folder}"]],
    ["a dropped placeholder", "de", { "Full scan of {{folder}}": "Vollständiger Scan" }, [], ["placeholders {}, English has {folder}"]],
    ["a key English lacks", "fr", { Sauver: "Enregistrer" }, [], ["is not in the English table"]],
    ["an empty text", "fr", { Save: "" }, [], ["is not a non-empty text"]],
    ["Russian without its few and many forms", "ru", { image_one: "{{count}} изображение", image_other: "{{count}} изображения" }, [], ["lacks the plural form(s) _few, _many"]],
    ["Arabic with only one and other", "ar", { image: "{{count}} صور", image_one: "صورة {{count}}", image_other: "{{count}} صورة" }, [], ["lacks the plural form(s) _zero, _two, _few, _many"]],
    ["Japanese needs only the other form", "ja", { image_other: "{{count}} 枚の画像" }, [], []],
    ["a missing key of a complete language", "ru", { ...ruComplete, Save: undefined }, ["ru"], ["1 key(s) not translated"]],
  ])("%s", (_name, code, table, complete, expected) => {
    const cleaned = Object.fromEntries(Object.entries(table).filter(([, v]) => v !== undefined));
    const { failures } = checkLanguages(en, { en, [code]: cleaned }, complete);
    expect(failures.length).toBe(expected.length);
    expected.forEach((fragment, i) => expect(failures[i]).toContain(fragment));
  });

  it("counts missing keys of an unfinished language without failing", () => {
    const { failures, languages } = checkLanguages(en, { en, de: { Save: "Speichern" } }, []);
    expect(failures).toEqual([]);
    expect(languages).toEqual([expect.objectContaining({ code: "de", total: 9, missing: expect.arrayContaining(["image_one", "Full scan of {{folder}}"]) })]);
    expect(languages[0].missing).toHaveLength(8);
  });
});

describe("texts composed at run time", () => {
  it.each([
    ["a format with the system's words", 'make_app_error(c, "m", {}, "l", fmt::format("Could not download {}", name), "Check the connection");', ["Could not download {}"]],
    ["a concatenation", 'return AppError{std::nullopt, kMethod, "Failed to parse subscription info: " + e.full_text(), "Contact support"};', ["Failed to parse subscription info: "]],
    ["an assigned hint", 'error.action = fmt::format("Add credits at {}", url);', ["Add credits at {}"]],
    ["a format in a named record", 'const AppError e{std::nullopt, "m", fmt::format("{} failed", what), "Retry"};', ["{} failed"]],
  ])("fails %s", (_name, cpp, composed) => {
    expect(backendTexts(cpp).composed).toEqual(composed);
  });

  it.each([
    ["a choice between literals", 'make_app_error(c, "m", {}, fmt::format("Failed {}", n), noun == "image" ? "Could not list images" : "Could not list videos", kDefaultAction);'],
    ["a text passed on", 'make_app_error(c, "m", {}, "l", display, hint);'],
    ["a lookup by a literal key", 'const std::string action = args.value("action", std::string());'],
    ["a job's description, which the front end names by kind", 'submit_operation(queue, op, 0, "Scanning folder", "Full scan of " + name);'],
  ])("lets %s pass", (_name, cpp) => {
    expect(backendTexts(cpp, { kDefaultAction: "Try again" }).composed).toEqual([]);
  });
});

describe("error sentences passed on as display texts", () => {
  it.each([
    ["a name set from the error's message", 'const std::string& shown = error.message();\nreturn make_app_error(error.full_text(), "media_recovery", {}, "l", shown, action);', ["shown"]],
    ["a what() as the display text", 'return app_error_from_sqlite(e.what(), "m", {}, "l", e.what(), kDefaultAction);', ["e.what()"]],
    ["a chain's text as the hint", 'make_app_error(c, "m", {}, "l", "Shown", failure.full_text());', ["failure.full_text()"]],
    ["a wrapped cause in a record", 'AppError{std::nullopt, "m", std::string(f.cause()), "Retry"};', ["f.cause()"]],
    ["an assigned display text", 'record.display_message = e.what();', ["e.what()"]],
  ])("fails %s", (_name, cpp, untranslated) => {
    expect(backendTexts(cpp).untranslated).toEqual(untranslated);
  });

  it.each([
    ["the error as the logged cause", 'make_app_error(e.what(), "m", {}, "l", "Shown", "Hint");'],
    ["a member of a catalogue entry found by the message", 'const CauseText& text = cause_text_of(error.message());\nmake_app_error(c, "m", {}, "l", text.display, text.action);'],
    ["an error record's own display text", 'make_app_error(c, "m", {}, "l", e.display(), e.action());'],
    ["a job's description", 'submit_operation(queue, op, 0, "Scanning folder", e.what());'],
  ])("lets %s pass", (_name, cpp) => {
    expect(backendTexts(cpp, { kDefaultAction: "Try again" }).untranslated).toEqual([]);
  });
});
