import { afterEach, describe, expect, it, vi } from "vitest";
import { clearAppErrorHandler, DEFAULT_ACTION, DEFAULT_DISPLAY_MESSAGE, normalizeAppError, reportAppError, setAppErrorHandler } from "./errors";

const fallback = (display = DEFAULT_DISPLAY_MESSAGE) => ({ method_name: "unknown", display_message: display, action: DEFAULT_ACTION });

describe("normalizeAppError", () => {
  it.each<[string, unknown, object]>([
    ["an AppError object", { code: "remote_unavailable", method_name: "get_user_info", display_message: "Waiting for connection", action: "Later" },
      { code: "remote_unavailable", method_name: "get_user_info", display_message: "Waiting for connection", action: "Later" }],
    ["the JSON text of an AppError", JSON.stringify({ method_name: "add_folder", display_message: "Duplicate folder", action: "Pick another" }),
      { method_name: "add_folder", display_message: "Duplicate folder", action: "Pick another" }],
    ["a payload holding JSON text", { payload: JSON.stringify({ method_name: "m", display_message: "d", action: "a" }) },
      { method_name: "m", display_message: "d", action: "a" }],
    ["a payload holding an object", { payload: { display_message: "d" } }, { method_name: "unknown", display_message: "d", action: DEFAULT_ACTION }],
    ["a script error", new Error("boom"), fallback("boom")],
    ["a plain text", "the shell said no", fallback("the shell said no")],
    ["white space only", "   \n", fallback()],
    ["JSON number text", "42", fallback()],
    ["JSON true text", "true", fallback()],
    ["JSON null text", "null", fallback()],
    ["null", null, fallback()],
    ["undefined", undefined, fallback()],
    ["a number display_message", { display_message: 7 }, fallback()],
    ["missing action", { method_name: "x", display_message: "d" }, { method_name: "x", display_message: "d", action: DEFAULT_ACTION }],
    ["null action and method", { method_name: null, display_message: "d", action: null }, { method_name: "unknown", display_message: "d", action: DEFAULT_ACTION }],
    ["empty action stays empty", { method_name: "x", display_message: "d", action: "" }, { method_name: "x", display_message: "d", action: "" }],
    ["another code is dropped", { code: "search_credits_exhausted", method_name: "s", display_message: "d", action: "a" }, { method_name: "s", display_message: "d", action: "a" }],
    ["a numeric method name", { method_name: 42, display_message: "d", action: "a" }, { method_name: "42", display_message: "d", action: "a" }],
    ["a payload that is not an error falls through to message", { payload: "nope", message: "m" }, fallback("m")],
  ])("reads %s", (_name, input, expected) => {
    expect(normalizeAppError(input)).toStrictEqual(expected);
  });
});

describe("error bus", () => {
  afterEach(() => vi.restoreAllMocks());

  it("hands reports to the handler in the slot and logs them when the slot is empty", () => {
    const seen: string[] = [];
    const handler = (e: { display_message: string }) => seen.push(e.display_message);
    const other = () => {};
    setAppErrorHandler(handler);
    reportAppError(fallback("first"));
    clearAppErrorHandler(other); // not the handler in the slot: nothing changes
    reportAppError(fallback("second"));
    clearAppErrorHandler(handler);
    const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => {});
    reportAppError(fallback("third"));
    expect(seen).toEqual(["first", "second"]);
    expect(console).toHaveBeenCalledWith("Unhandled app error", fallback("third"));
  });
});
