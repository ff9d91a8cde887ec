"""Makes a library with one indexed folder for the tests of the desktop window, which has no other
way in than a user's hands: the test host (the same back end) adds the folder and indexes it,
then ends, and the window opens the library it left.

usage: prepare_library.py TEST_HOST LIBRARY_DIR SCRATCH_DIR FOLDER IMAGES VIDEOS [COLLECTION] [--name NAME]
Waits until the folder lists IMAGES images and VIDEOS videos and the queue is idle, and gives the
folder an empty collection named COLLECTION when there is one; the folder is added under NAME when
one is given (else it shows as its path); prints the folder's id."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request


def main():
    args = sys.argv[1:]
    name = None
    if "--name" in args:
        at = args.index("--name")
        name = args[at + 1]
        del args[at:at + 2]
    host, library, scratch, folder, images, videos = args[:6]
    collection = args[6] if len(args) > 6 else None
    env = dict(os.environ, KESTROVA_APP_DATA_DIR=library, XDG_DATA_HOME=os.path.join(scratch, "xdg-data"),
               XDG_CONFIG_HOME=os.path.join(scratch, "xdg-config"), HOME=os.path.join(scratch, "home"),
               KESTROVA_UPDATE_FEED_URL="http://127.0.0.1:9/latest.json")
    child = subprocess.Popen([host], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready = None
        deadline = time.time() + 60
        while ready is None and time.time() < deadline:
            line = child.stdout.readline()
            if not line:
                sys.exit("the test host ended before it was ready")
            ready = re.match(r"^KESTROVA_TEST_HOST port=(\d+) token=(\w+)", line)
        if ready is None:
            sys.exit("the test host did not start")
        port, token = ready.group(1), ready.group(2)

        def ipc(cmd, args):
            body = json.dumps({"cmd": cmd, "args": args}).encode()
            request = urllib.request.Request(f"http://127.0.0.1:{port}/__ipc", data=body, method="POST", headers={
                "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=30) as response:
                return json.loads(response.read())

        added = ipc("add_folder", {"folderPath": folder, "folderName": name, "toOptimize": False,
                                   "detectFaces": False, "maxSideSize": 1920})
        if not added.get("ok"):
            sys.exit(f"add_folder answered {added}")
        folder_id = added["value"]["id"]
        # A large folder is listed whole, and given the indexer's tenth of a second a picture.
        limit = max(500, int(images) + int(videos) + 1)
        deadline = time.time() + 120 + (int(images) + int(videos)) / 10
        while time.time() < deadline:
            queue = ipc("get_queue_status", {}).get("value") or {}
            listed_images = ipc("list_images", {"folderId": folder_id, "offset": 0, "limit": limit}).get("value") or []
            listed_videos = ipc("list_videos", {"folderId": folder_id, "offset": 0, "limit": limit}).get("value") or []
            if (queue.get("current_operation") is None and queue.get("pending_count") == 0
                    and len(listed_images) == int(images) and len(listed_videos) == int(videos)):
                if collection:
                    made = ipc("create_collection", {"folderId": folder_id, "name": collection})
                    if not made.get("ok"):
                        sys.exit(f"create_collection answered {made}")
                print(folder_id)
                return
            time.sleep(0.5 if int(images) > 500 else 0.2)
        sys.exit(f"the folder was not indexed in time: {len(listed_images)} images, {len(listed_videos)} videos")
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()


if __name__ == "__main__":
    main()
