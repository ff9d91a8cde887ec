"""Starts the test host on a copy of an indexed library and reads, from its start until its
start-up scans are over, how long they take and how much memory the process holds.

usage: /usr/bin/python3 bench/startup_memory.py LIBRARY_DATA_DIR [--build build] [--host HOST] [--runs 3] [--after 3]
LIBRARY_DATA_DIR is a library directory (data.db and thumbnails) whose folders are indexed, e.g. the
window bench's /tmp/kestrova-window-bench/100000/library/data; each run starts on a fresh copy of
it, so every run finds the same unchanged library. Printed per run, with the load average:
- idle_ms: from the host's port line to the first answer showing an idle queue with every folder
  ready (asked every 50 ms);
- the process's peak resident set (VmHWM), and at idle and AFTER seconds later its resident set
  and anonymous memory (smaps_rollup), read every 20 ms from the start; the largest anonymous
  figure read is `peak_anon`."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import test_host_client  # noqa: E402


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def anonymous_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(host, library, after):
    scratch = tempfile.mkdtemp(prefix="kestrova-startup-memory-")
    try:
        data = os.path.join(scratch, "data")
        shutil.copytree(library, data, ignore=shutil.ignore_patterns("library-owner.lock"))
        child = test_host_client.launch(host, data, scratch)
        peak_anon = [0]
        sampling = [True]

        def sample():
            while sampling[0]:
                peak_anon[0] = max(peak_anon[0], anonymous_kb(child.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            port, token = test_host_client.wait_for_port(child)
            port_line = time.monotonic()
            ipc = test_host_client.client(port, token, timeout=120)

            # The queue shows idle before the start-up scans are stored: the folders must be ready too.
            while True:
                queue = ipc("get_queue_status", {}).get("value") or {}
                if queue.get("current_operation") is None and queue.get("pending_count") == 0:
                    folders = ipc("list_folders", {}).get("value") or []
                    if folders and all(f.get("indexing_status") == "ready" for f in folders):
                        break
                time.sleep(0.05)
            idle_ms = (time.monotonic() - port_line) * 1000
            at_idle = (status_kb(child.pid, "VmRSS"), anonymous_kb(child.pid))
            time.sleep(after)
            later = (status_kb(child.pid, "VmRSS"), anonymous_kb(child.pid))
            hwm = status_kb(child.pid, "VmHWM")
        finally:
            sampling[0] = False
            child.terminate()
            try:
                child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        mb = lambda kb: kb / 1024  # noqa: E731
        print(f"idle_ms={idle_ms:.0f} VmHWM={mb(hwm):.0f}MB peak_anon={mb(peak_anon[0]):.0f}MB "
              f"at_idle: rss={mb(at_idle[0]):.0f}MB anon={mb(at_idle[1]):.0f}MB "
              f"+{after}s: rss={mb(later[0]):.0f}MB anon={mb(later[1]):.0f}MB load={load}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--host", help="the test host to start (default: BUILD/bin/kestrova_test_host), e.g. an earlier build's copy")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--after", type=float, default=3.0)
    args = parser.parse_args()
    host = os.path.abspath(args.host or os.path.join(args.build, "bin", "kestrova_test_host"))
    for _ in range(args.runs):
        one_run(host, args.library, args.after)


if __name__ == "__main__":
    main()
