import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain script without type declarations
import { backendKeys, frontendKeys } from "./check-dictionaries.mjs";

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
    expect(backendKeys(cpp)).toEqual([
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

  it("finds literal keys of t, tx and translateMessage but not of other calls or templates", () => {
    const tsx = 't("Save") + tx(\'Ready\') + translateMessage(`Close`) + format("No") + it("Not a key") + t(`x ${y}`) + i18n.t("Member")';
    expect(frontendKeys(tsx)).toEqual(["Save", "Ready", "Close"]);
  });
});
