// The fake cloud program (tests/support/fake_cloud) for scenarios that need the maker's service:
// it prints its port, then serves until its standard input closes.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Skip, sourceDir } from "./harness.mjs";

export const binDir = process.env.KESTROVA_BIN_DIR ?? join(sourceDir, "build/bin");

/** Starts it accepting `appKeys`; answers {env, stop} with the host's SERVER_URL settings. */
export async function startFakeCloud(appKeys = []) {
  const executable = join(binDir, "fake_cloud_server");
  const child = spawn(executable, appKeys.flatMap((key) => ["--app-key", key]), { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    child.on("error", (error) => reject(error.code === "ENOENT" ? new Skip(`${executable} is not built`) : error));
    createInterface({ input: child.stdout }).once("line", (line) => resolve(Number(line.trim())));
    setTimeout(() => reject(new Error("the fake cloud did not start within 10 s")), 10_000);
  });
  const base = `http://127.0.0.1:${port}`;
  const post = async (path, body = {}) => {
    const response = await fetch(base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    return response.json();
  };
  return {
    base,
    env: { SERVER_URL: `${base}/api`, INDEX_SERVER_URL: base },
    stop: () => child.stdin.end(),
    /** POST /__fake/… (a knob of an endpoint family, such as "/__fake/onedrive/faults"). */
    knob: post,
    /** The next `count` requests of `method` `path` answer `status` with `body`. */
    script: (method, path, status, body, count = 1) => post("/__fake/script", { method, path, status, body, count }),
    /** The requests seen so far, optionally only those of `path`: [{method, path, query, body}]. */
    requests: (path) => post("/__fake/requests", path ? { path } : {}),
  };
}
