#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ (run from anywhere; overwrites the seeds it makes).

Seeds are small valid inputs that lead each target to its interesting paths: the fuzzer mutates
from there. Regression seeds of fixed findings are kept beside them under names of their own
(regress-*), never overwritten here.
"""
import io
import json
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


# ---- MCP: the same JSON-RPC messages through the service's lines and the proxy's stdin ----------
MESSAGES = {
    "ping": {"jsonrpc": "2.0", "id": 1, "method": "ping"},
    "initialize": {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}},
    "tools-list": {"jsonrpc": "2.0", "id": "a", "method": "tools/list", "params": {"cursor": "x"}},
    "sources": {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_media_sources", "arguments": {}}},
    "devices": {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "list_media_devices", "arguments": {}}},
    "search": {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
               "params": {"name": "search_media", "arguments": {"query": "beach", "limit": 5}}},
    "locate": {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
               "params": {"name": "locate_media", "arguments": {"media_ids": ["a1"]}}},
    "read": {"jsonrpc": "2.0", "id": 6, "method": "tools/call",
             "params": {"name": "read_media", "arguments": {"media_id": "a1"}}},
    "library-command": {"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                        "params": {"name": "get_library_command", "arguments": {"command_id": "x"}}},
    "no-name": {"jsonrpc": "2.0", "id": 8, "method": "tools/call"},
    "resource": {"jsonrpc": "2.0", "id": 9, "method": "resources/read", "params": {"uri": "zelm://media/a1"}},
    "templates": {"jsonrpc": "2.0", "id": 10, "method": "resources/templates/list"},
    "resources": {"jsonrpc": "2.0", "id": None, "method": "resources/list"},
    "control": {"jsonrpc": "2.0", "id": 5, "method": "zelm/control"},
    "notification": {"jsonrpc": "2.0", "method": "notifications/initialized"},
    "invalid": {"id": 1, "method": 7},
}
for name, message in MESSAGES.items():
    put("mcp_service", name, compact({"token": "@TOKEN@", "message": message}) + "\n")
    put("mcp_proxy", name, compact(message) + "\n")
put("mcp_service", "two-lines-crlf",
    compact({"token": "@TOKEN@", "message": MESSAGES["ping"]}) + "\r\n \t\r\n" +
    compact({"message": MESSAGES["tools-list"], "token": "@TOKEN@", "extra": 1}) + "\n")
put("mcp_service", "refusals",
    compact({"token": "@token@", "message": MESSAGES["ping"]}) + "\n{\"token\":\"@TOKEN@\"}\nnot json\n" +
    "{\"token\":\"@TOKEN@\",\"token\":\"@TOKEN@\",\"message\":1}\n{\"token\":\"@TOKEN@\",\"message\":{\"id\":1")
put("mcp_proxy", "mixed", "\n   \r\n{nope\n" + compact(MESSAGES["ping"]) + "\r\n" + compact(MESSAGES["notification"]))

# ---- command arguments: every row with its keys given plausible values -------------------------
table = open(os.path.join(ROOT, "src", "shell", "command_table.cpp")).read()
params = {}
for m in re.finditer(r"constexpr Param (p_\w+)\[\] = \{(.*?)\};", table, re.S):
    params[m.group(1)] = re.findall(r'\{"(\w+)", K::(\w+)\}', m.group(2))
rows = re.findall(r'^\s*\{"(\w+)", [IT], (\w+)\}', table, re.M)
SAMPLE = {
    "Text": "/photos/a b", "OptionalText": "x", "Integer": 42, "SmallInteger": -7, "OptionalInteger": 9007199254740993,
    "Flag": True, "OptionalFlag": False, "IntegerList": [1, 2, 3], "OptionalIntegerList": [],
    "PairList": [[1, 2], [3, 4]], "AnyJson": {"k": [1, "v", None]}, "OptionalChannel": "__CHANNEL__:7",
    "AppSettings": {"local_inference_backend": "cpu", "cloud_sync_enabled": False, "remote_media_access_enabled": None,
                    "use_local_search": True, "use_local_indexing": True, "use_local_face_detection": False,
                    "gallery_size": "medium"},
    "CreateWatermarkInput": ["Sig", "text", "K", "#FF0000", None, None, "tiled", "bottom_right", 25, 25.5, 10, 80, 30, 5],
}
for index, (name, array) in enumerate(rows):
    payload = {key: SAMPLE[kind] for key, kind in params.get(array, []) if kind in SAMPLE}
    put("command_args", name, bytes([index]) + compact(payload).encode())

# ---- capture metadata and image headers: small pictures built here -----------------------------
sys.path.insert(0, "/usr/lib/python3/dist-packages")
from PIL import Image  # noqa: E402


def tiff_exif(entries_ifd0, exif_entries, gps_entries):
    """A little-endian TIFF/EXIF block: IFD0 pointing at an Exif IFD and a GPS IFD."""
    out = bytearray(b"II*\x00" + struct.pack("<I", 8))
    data = bytearray()

    def ifd(entries, base, extra_pointers):
        all_entries = list(entries) + extra_pointers
        size = 2 + 12 * len(all_entries) + 4
        blob = bytearray(struct.pack("<H", len(all_entries)))
        tail = bytearray()
        for tag, typ, count, value in sorted(all_entries):
            if isinstance(value, bytes) and len(value) > 4:
                blob += struct.pack("<HHII", tag, typ, count, base + size + len(tail))
                tail += value
            elif isinstance(value, bytes):
                blob += struct.pack("<HHI", tag, typ, count) + value.ljust(4, b"\0")
            else:
                blob += struct.pack("<HHII", tag, typ, count, value)
        blob += struct.pack("<I", 0)
        return blob + tail

    gps = [(1, 2, 2, b"N\0"), (2, 5, 3, struct.pack("<6I", 48, 1, 51, 1, 2400, 100)),
           (3, 2, 2, b"E\0"), (4, 5, 3, struct.pack("<6I", 2, 1, 21, 1, 0, 1))] if gps_entries else []
    exif = [(36867, 2, 20, b"2021:07:04 18:30:05\0"), (36881, 2, 7, b"+02:00\0")] if exif_entries else []
    # Layout: IFD0 at 8, then the Exif IFD, then the GPS IFD.
    ifd0_size = len(ifd(entries_ifd0, 8, [(34665, 4, 1, 0), (34853, 4, 1, 0)]))
    exif_at = 8 + ifd0_size
    exif_blob = ifd(exif, exif_at, [])
    gps_at = exif_at + len(exif_blob)
    gps_blob = ifd(gps, gps_at, [])
    out += ifd(entries_ifd0, 8, [(34665, 4, 1, exif_at), (34853, 4, 1, gps_at)])
    return bytes(out + exif_blob + gps_blob)


IFD0 = [(271, 2, 6, b"Canon\0"), (272, 2, 5, b"EOS \0"), (274, 3, 1, 6)]
block = tiff_exif(IFD0, True, True)


def encode(fmt, **kw):
    b = io.BytesIO()
    img = Image.new("RGB", (4, 3), (200, 40, 10))
    img.save(b, fmt, **kw)
    return b.getvalue()


EXTENSIONS = {"jpg": 0, "png": 1, "webp": 2, "tif": 3, "heic": 4}
pictures = {
    "jpg-exif": ("jpg", encode("JPEG", exif=b"Exif\0\0" + block)),
    "png-exif": ("png", encode("PNG", exif=b"Exif\0\0" + block)),
    "webp-exif": ("webp", encode("WEBP", exif=b"Exif\0\0" + block)),
    "tif": ("tif", encode("TIFF")),
    "jpg-plain": ("jpg", encode("JPEG")),
}
for name, (ext, data) in pictures.items():
    put("capture_metadata", name, bytes([EXTENSIONS[ext]]) + data)
put("capture_metadata", "exif-block", bytes([0]) + b"Exif\0\0" + block)
# A minimal HEIF box chain carrying the EXIF item: ftyp, then meta with iinf/iloc.
put("capture_metadata", "heif-boxes", bytes([4]) + b"\0\0\0\x18ftypheic\0\0\0\0mif1heic" + b"\0\0\0\x08meta")

IMAGE_EXT = {"jpg": 0, "png": 1, "webp": 2, "gif": 3, "bmp": 4, "tif": 5, "heic": 6, "dat": 7}
for fmt, ext, kw in [("JPEG", "jpg", {}), ("PNG", "png", {}), ("WEBP", "webp", {"lossless": True}), ("GIF", "gif", {}),
                     ("BMP", "bmp", {}), ("TIFF", "tif", {})]:
    put("image_headers", ext, bytes([IMAGE_EXT[ext]]) + encode(fmt, **kw))
put("image_headers", "misnamed-png", bytes([IMAGE_EXT["dat"]]) + encode("PNG"))
put("image_headers", "jpg-rotated-reduced", bytes([0x80 | IMAGE_EXT["jpg"]]) + encode("JPEG", exif=b"Exif\0\0" + block))
# Headers that claim more than the limit: 40000 x 40000 PNG, and a GIF screen of 65535 x 65535.
png = bytearray(encode("PNG"))
png[16:24] = struct.pack(">II", 40000, 40000)
put("image_headers", "png-huge-header", bytes([IMAGE_EXT["png"]]) + bytes(png))
gif = bytearray(encode("GIF"))
gif[6:10] = struct.pack("<HH", 65535, 65535)
put("image_headers", "gif-huge-screen", bytes([IMAGE_EXT["gif"]]) + bytes(gif))

# ---- tokenizer.json ------------------------------------------------------------------------------
bert = {"normalizer": {"type": "Lowercase"}, "pre_tokenizer": {"type": "Whitespace"},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "hello": 3, "world": 4, "un": 5, "##aff": 6, "##able": 7, "!": 8}},
        "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]}}
bpe = {"pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False},
       "model": {"type": "BPE", "vocab": {"l": 0, "o": 1, "w": 2, "e": 3, "r": 4, "\u0120": 5, "lo": 6, "low": 7, "er": 8, "\u0120low": 9},
                 "merges": ["l o", "lo w", "e r", "\u0120 low"]}}
clip = {"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "'s|'t|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}, "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False}]},
        "model": {"type": "BPE", "end_of_word_suffix": "</w>", "unk_token": "<|endoftext|>",
                  "vocab": {"<|startoftext|>": 0, "<|endoftext|>": 1, "a</w>": 2, "d": 3, "o": 4, "g</w>": 5, "do": 6, "dog</w>": 7},
                  "merges": ["d o", "do g</w>"]},
        "post_processor": {"type": "RobertaProcessing", "bos": ["<|startoftext|>", 0], "eos": ["<|endoftext|>", 1]},
        "padding": {"strategy": {"Fixed": 8}, "pad_id": 1, "pad_token": "<|endoftext|>"},
        "truncation": {"max_length": 6}}
put("tokenizer", "wordpiece", compact(bert) + "\0Hello unaffable world!")
put("tokenizer", "bytelevel-bpe", compact(bpe) + "\0lower low")
put("tokenizer", "clip-like", compact(clip) + "\0a dog's dog 42")
put("tokenizer", "not-json", "{\"model\":")

# ---- strict records --------------------------------------------------------------------------------
face = {"frame_ms": 0, "id": 1, "face_id": 2, "image_id": 3, "x_start": 0.1, "y_start": 0.2, "x_end": 0.9,
        "y_end": 1, "embedding": [0, 1.5, -2e-3]}
for name, text in {
    "face-object": compact(face), "face-array": compact(list(face.values())),
    "duplicate-key": '{"id":1,"id":2}', "nested-duplicate": '{"a":{"b":1},"c":{"b":2,"b":3}}',
    "trailing": '{"a":1} x', "backend": '"directml"', "numbers": '[1,1.0,-0,1e400,18446744073709551616,-9223372036854775809]',
    "escapes": '"\\ud83d\\ude00\\u0000\\/"', "deep": "[" * 300 + "]" * 300,
}.items():
    put("strict_records", name, text)

# ---- relay: control messages down the WebSocket, and endpoint URLs from the index base -------------
READ = {"type": "read", "request_id": "7d0e3f0a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "secret": "s3cr3t",
        "asset_id": "a1", "variant": "original", "range": "bytes=0-1023"}
for name, text in {
    "read": compact(READ),
    "read-type-last": compact({k: v for k, v in READ.items() if k != "type"} | {"type": "read"}),
    "read-array": compact(["read", READ["request_id"], "s", "a1", {"preview": None}, None]),
    "read-no-range": compact({**READ, "range": None, "variant": "image"}),
    "cancel": compact({"type": "cancel", "request_id": "r-1"}),
    "cancel-array": compact(["cancel", "r-1"]),
    "unknown-field": compact({**READ, "extra": 1}),
    "duplicate-field": '{"type":"cancel","request_id":"a","request_id":"b"}',
    "escapes": '{"type":"cancel","request_id":"\\u00e9\\n\\ud83d\\ude00"}',
    "trailing": '{"type":"cancel","request_id":"a"} x',
}.items():
    put("relay_control", name, text)
for name, (websocket, base, path) in {
    "https": (1, "https://index.example.com/base/path?q=1#f", "/relay/connect/d1"),
    "loopback": (1, "http://127.0.0.1:8123", "/relay/connect/d 1"),
    "ipv6": (0, "http://[::1]:9/", "/relay/upload/d/r"),
    "remote-http": (0, "http://index.example.com", "/relay/upload/d/r"),
    "credentials": (1, "https://user:pw@index.example.com", "/relay/connect/d"),
    "odd-host": (0, "HTTPS://0x7f.1/", "/a/../b/%zz"),
    "port": (1, "https://index.example.com:443", "/relay/connect/d"),
    "controls": (0, " \thttps://index.example.com\n", "/x"),
}.items():
    put("relay_url", name, bytes([websocket]) + f"{base}\n{path}".encode())

# ---- sync answers: command pull and push acknowledgement ------------------------------------------
COMMAND = {"id": "c1", "device_id": "d1", "kind": "group.create", "payload": {"group_id": "g", "n": [1, 1.5]},
           "status": "running", "attempt": 1, "requested_at": 1700000000000, "claimed_at": None,
           "completed_at": None, "result": None, "error": None}
for name, (kind, text) in {
    "pull": (0, compact({"commands": [COMMAND], "remote_generation": "gen-2"})),
    "pull-array": (0, compact([[list(COMMAND.values())], None])),
    "pull-empty": (0, compact({"commands": []})),
    "pull-duplicate": (0, '{"commands":[],"commands":[]}'),
    "push": (1, compact({"acknowledged_event_ids": ["e1", "e2"], "sequence": 42})),
    "push-big": (1, '{"acknowledged_event_ids":[],"sequence":9223372036854775808}'),
}.items():
    put("sync_records", name, bytes([kind]) + text.encode())

# ---- replica feed page and its payloads -------------------------------------------------------------
ASSET = {"source_id": "s1", "media_type": "image", "filename": "a b.jpg", "revision": "12", "updated_at": 1700000000,
         "width": None, "height": 3.5, "original_size": "+0042", "captured_at": "-9223372036854775808"}
for name, page in {
    "page": {"events": [{"entity_kind": "asset", "entity_id": "a1", "revision": 3, "operation": "upsert",
                         "payload": ASSET}], "next_sequence": 10, "namespace": "ns"},
    "page-null-namespace": {"events": [{"entity_kind": "source", "entity_id": "s1", "revision": 1,
                                        "operation": "delete", "payload": None}], "next_sequence": 1, "namespace": None},
    "page-string-revision": {"events": [{"entity_kind": "asset", "entity_id": "a", "revision": "5",
                                         "operation": "upsert", "payload": [1]}], "next_sequence": "7"},
    "page-empty": {"events": [], "next_sequence": 0},
}.items():
    put("replica_page", name, compact(page))
put("replica_page", "huge-integer", '{"events":[{"entity_kind":"asset","entity_id":"a","revision":1,"operation":"upsert",'
    '"payload":{"revision":18446744073709551615,"width":"99999999999999999999"}}],"next_sequence":1}')

# ---- media ranges: Range header, line feed, percent-encoded path -----------------------------------
for name, (method, header, path) in {
    "whole": (0, "", "a.jpg"), "first-bytes": (0, "bytes=0-99", "a.jpg"), "suffix": (1, "bytes=-10", "sub%2Fb.mp4"),
    "open-end": (0, "bytes=65536-", "sub/b.mp4"), "past-end": (0, "bytes=5000-", "a.jpg"),
    "multi": (0, "bytes=1-2, 5-6", "link-in.jpg"), "link-out": (0, "", "link-out.jpg"), "loop": (0, "", "loop.jpg"),
    "fifo": (0, "bytes=0-1", "pipe.mp4"), "dir-loop": (0, "", "sub/up/sub/up/a.jpg"), "escape": (0, "", "%2E%2E%2Foutside.jpg"),
    "bad-escape": (0, "", "a%zz.jpg"), "empty-file": (0, "bytes=0-0", "empty.txt"), "absolute": (0, "", "%2Fetc%2Fpasswd"),
}.items():
    put("media_ranges", name, bytes([method]) + f"{header}\n{path}".encode())

# ---- cloud records ---------------------------------------------------------------------------------
for name, (kind, body) in {
    "embeddings": (0, {"result": [[0, 1, 0.5, -1e-3]], "usage": 3}),
    "faces": (1, {"result": [{"embeddings": [[0.1, 0.2]], "face_bboxes": [[1, 2, 3, 4]]}, {"embeddings": [], "face_bboxes": []}]}),
    "reimagine": (2, {"prompt": "a brighter day", "image": "UklGRg=="}),
    "token": (3, {"access_token": "a", "refresh_token": "r", "expires_in": 3600, "token_type": "Bearer"}),
    "session": (4, {"access_token": "a", "refresh_token": "r", "expires_at": 1700000000}),
    "user": (5, {"id": "u1", "email": "a@b.c", "name": "A"}),
}.items():
    put("cloud_records", name, bytes([kind]) + compact(body).encode())
put("cloud_records", "overflow-float", bytes([0]) + b'{"result":[[1e39,-1e39]]}')
put("cloud_records", "duplicate", bytes([2]) + b'{"prompt":"a","prompt":"b","image":""}')
put("cloud_records", "url", bytes([6]) + b"https://user@api.example.com:8443/v1/embeddings?q=1#f")
# ---- assistant-configuration TOML: the first byte's low bit asks to connect ------------------------
for name, text in {
    "bare": '[mcp_servers.kestrova]\ncommand = "x"\nargs = ["--mcp"]\n',
    "sub-table": '[mcp_servers.kestrova]\ncommand = "x"\n\n[mcp_servers.kestrova.env]\nA = "1"\n\n[other]\nk = 1\n',
    "quoted": '[mcp_servers.a]\nx = 1\n\n[mcp_servers."kestrova"]\ncommand = "x"\nargs = []\n',
    "escaped": "[ 'mcp_servers' . \"kestr\\u006Fva\" ] # c\nargs = ['z']\n",
    "only-sub-table": '[mcp_servers.o]\ncommand = "o"\n[mcp_servers.kestrova.env]\nA = "1"\n',
    "dotted": '[mcp_servers]\nkestrova.command = "x"\n  kestrova . env.A = "1"\nother.command = "o"\n',
    "top-dotted": 'mcp_servers.kestrova.command = "x"\nmodel = 1\n',
    "inline": '[mcp_servers]\nkestrova = { command = "x" }\n',
    "multi-line": '[mcp_servers.kestrova]\nargs = [\n  "a",\n  "[b]",\n]\ncommand = """\n[c]\n"""\n# next\n[next]\n',
    "array-of-tables": '[[mcp_servers.kestrova]]\ncommand = "x"\n',
    "non-ascii": '# é\r\n[mcp_servers.kestrova]\r\ncommand = "/home/renée/k" # ü\r\nargs = ["é"]\r\n',
    "none": 'model = "o3"\n[[profiles]]\nname = "a"\n',
    "empty": "",
}.items():
    for connect in (0, 1):
        put("toml_entry_editor", f"{name}-{'connect' if connect else 'disconnect'}", bytes([connect]) + text.encode())

print("seeds written under", CORPUS)
