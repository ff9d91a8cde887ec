"""Makes a library with one indexed folder for the tests of the desktop window, which has no other
way in than a user's hands: the test host (the same back end) adds the folder and indexes it,
then ends, and the window opens the library it left.

usage: prepare_library.py TEST_HOST LIBRARY_DIR SCRATCH_DIR FOLDER IMAGES VIDEOS [COLLECTION] [--name NAME]
Waits until the folder lists IMAGES images and VIDEOS videos and the queue is idle, and gives the
folder an empty collection named COLLECTION when there is one; the folder is added under NAME when
one is given (else it shows as its path); prints the folder's id."""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_host_client  # noqa: E402


def main():
    args = sys.argv[1:]
    name = None
    if "--name" in args:
        at = args.index("--name")
        name = args[at + 1]
        del args[at:at + 2]
    host, library, scratch, folder, images, videos = args[:6]
    collection = args[6] if len(args) > 6 else None
    child = test_host_client.launch(host, library, scratch)
    try:
        port, token = test_host_client.wait_for_port(child, timeout=60)
        ipc = test_host_client.client(port, token, timeout=30)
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
