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
  return {
    env: { SERVER_URL: `${base}/api`, INDEX_SERVER_URL: base },
    stop: () => child.stdin.end(),
  };
}
