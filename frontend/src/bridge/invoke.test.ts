import { beforeEach, describe, expect, it, vi } from "vitest";

const shellInvoke = vi.fn();
vi.mock("../shell", () => ({ invoke: (...args: unknown[]) => shellInvoke(...args) }));

const { invokeCommand, invokeInBackground } = await import("./invoke");
const { setAppErrorHandler } = await import("./errors");

const unavailable = { code: "remote_unavailable", method_name: "get_user_info", display_message: "Waiting for connection", action: "a" };
const other = { method_name: "list_folders", display_message: "Could not retrieve your folders from the database", action: "b" };

describe("invokeCommand", () => {
  const reported: unknown[] = [];
  beforeEach(() => {
    reported.length = 0;
    shellInvoke.mockReset();
    setAppErrorHandler((e) => reported.push(e));
  });

  it("sends an empty object when there are no arguments and returns the result unchanged", async () => {
    shellInvoke.mockResolvedValue([1, 2]);
    await expect(invokeCommand("list_folders")).resolves.toEqual([1, 2]);
    expect(shellInvoke).toHaveBeenCalledWith("list_folders", {});
  });

  it.each([
    ["foreground, remote_unavailable", false, unavailable, 1],
    ["foreground, other failure", false, other, 1],
    ["background, remote_unavailable", true, unavailable, 0],
    ["background, other failure", true, other, 1],
    ["background, other code", true, { ...other, code: "search_credits_exhausted" }, 1],
  ])("%s is reported %i time(s) and still fails for the caller", async (_name, background, failure, reports) => {
    shellInvoke.mockRejectedValue(failure);
    const call = background ? invokeInBackground("x") : invokeCommand("x");
    await expect(call).rejects.toMatchObject({ display_message: failure.display_message });
    expect(reported).toHaveLength(reports);
  });
});
