/*
 * Writes folders of images that are small on disk or in content but claim or cost a great deal
 * when decoded, and gives tests the means to watch a host process deal with them. A folder is
 * handed to the host over IPC, and the returned id then selects its rows in the library database.
 * The database helpers open a new connection on each call, while memory and processor use come
 * from /proc.
 */
#include "support/crafted_files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "library/db.h"
#include "support/media_fixtures.h"

namespace kestrova::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A reply without an "ok" field counts as failed, and the exception carries the whole reply so
// that a test shows the host's own error.
json value_of(const json& reply, const std::string& what) {
  if (reply.value("ok", false) != true) throw std::runtime_error(what + " failed: " + reply.dump());
  return reply["value"];
}

// Each folder also gets an ordinary plain.jpg. The claiming files are 16 x 16 JPEGs with the
// height and width in the frame header overwritten, so 65500 x 65500 announces about 4.3 billion
// pixels with almost no data behind them. The zero PNGs and the TIFF strip do hold their pixels:
// 11500 x 11500 x 4 is 529,000,000 bytes once inflated, from a small file. The sparse photo is
// extended to 4 GiB by truncate, without writing the bytes.
constexpr const char* kCraftedFiles = R"PY(
import io, os, struct, sys, zlib
from PIL import Image
root = sys.argv[1]
def folder(name):
    path = os.path.join(root, name)
    os.makedirs(path)
    Image.new("RGB", (64, 48), (200, 40, 40)).save(os.path.join(path, "plain.jpg"), quality=90)
    return path

def claiming(progressive, w, h):
    out = io.BytesIO()
    Image.new("RGB", (16, 16), (10, 20, 30)).save(out, "JPEG", quality=50, progressive=progressive)
    data = bytearray(out.getvalue())
    sof = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", h, w)
    return bytes(data)
folder("plain")
Image.effect_noise((4000, 3000), 64).convert("RGB").save(os.path.join(folder("camera"), "camera.jpg"), quality=92)
progressive = folder("progressive_claim")
open(os.path.join(progressive, "claims_65500.jpg"), "wb").write(claiming(True, 65500, 65500))
open(os.path.join(progressive, "claims_16000.jpg"), "wb").write(claiming(True, 16000, 16000))
open(os.path.join(folder("baseline_claim"), "claims_65500.jpg"), "wb").write(claiming(False, 65500, 65500))

with open(os.path.join(folder("sparse_4gb"), "photo.jpg"), "wb") as f:
    f.write(claiming(False, 640, 480))
    f.truncate(4 << 30)

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def zeros_compressed(row, rows):
    z, parts, line = zlib.compressobj(9), [], b"\0" * row
    for _ in range(rows):
        parts.append(z.compress(line))
    parts.append(z.flush())
    return b"".join(parts)
side = 11500
zero_png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zeros_compressed(1 + side * 4, side)) + chunk(b"IEND", b""))
four = folder("four_zero_pngs")
for i in range(4):
    open(os.path.join(four, "zeros_%d.png" % i), "wb").write(zero_png)

# A logical screen of 11,500 x 11,500 around one pixel.
gif = (b"GIF89a" + struct.pack("<HHBBB", side, side, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff" +
       b"," + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00" + b";")
open(os.path.join(folder("gif_screen"), "screen.gif"), "wb").write(gif)

# One deflated strip of 11,500 x 11,500 RGBA zeros.
strip = zeros_compressed(side * 4, side)
tags = [(256, 4, 1, side), (257, 4, 1, side), (258, 3, 4, None), (259, 3, 1, 8), (262, 3, 1, 2),
        (273, 4, 1, None), (277, 3, 1, 4), (278, 4, 1, side), (279, 4, 1, len(strip)), (284, 3, 1, 1),
        (338, 3, 1, 2)]
ifd_at = 8
bits_at = ifd_at + 2 + 12 * len(tags) + 4
strip_at = bits_at + 8
ifd = struct.pack("<H", len(tags))
for tag, kind, count, value in tags:
    if tag == 258: value = bits_at
    if tag == 273: value = strip_at
    if kind == 3 and count == 1:
        ifd += struct.pack("<HHIHH", tag, kind, count, value, 0)
    else:
        ifd += struct.pack("<HHII", tag, kind, count, value)
tiff = b"II*\0" + struct.pack("<I", ifd_at) + ifd + b"\0\0\0\0" + struct.pack("<4H", 8, 8, 8, 8) + strip
open(os.path.join(folder("tiff_bomb"), "bomb.tif"), "wb").write(tiff)

# 90 scans, under the count any cap of scans allows, most of them the full refinement of the
# luma's 63 coefficients over a 6,000 x 6,000 picture.
out = io.BytesIO()
Image.new("RGB", (6000, 6000), (90, 120, 200)).save(out, "JPEG", quality=90, progressive=True)
data = out.getvalue()
scans, at = [], data.index(b"\xff\xda")
head, tables = data[:at], b""
while data[at:at + 2] != b"\xff\xd9":
    end = at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    if data[at + 1] != 0xDA:
        tables += data[at:end]
        at = end
        continue
    sos = data[at + 4:end]
    while not (data[end] == 0xFF and data[end + 1] not in (0x00, *range(0xD0, 0xD8))):
        end += 1
    scans.append((sos, tables + data[at:end]))
    tables, at = b"", end
heavy = [scan for sos, scan in scans if sos[0] == 1 and sos[1] == 1 and sos[3] == 1 and sos[4] == 63][-1]
body = b"".join(scan for _, scan in scans) + heavy * (90 - len(scans))
open(os.path.join(folder("heavy_scans"), "heavy.jpg"), "wb").write(head + body + b"\xff\xd9")

# 100 MB of EXIF whose IFD points back at itself and whose one field claims 50 million SHORTs.
size = 100 << 20
ifd = struct.pack("<H", 2) + struct.pack("<HHII", 0x0110, 3, (size - 64) // 2, 64) + \
      struct.pack("<HHII", 0x8769, 4, 1, 8) + b"\0\0\0\0"
exif = b"II*\0" + struct.pack("<I", 8) + ifd
exif += b"\0" * (size - len(exif))
picture = io.BytesIO()
Image.new("RGB", (64, 48), (1, 2, 3)).save(picture, "PNG")
png = picture.getvalue()
idat = png.index(b"IDAT") - 4
open(os.path.join(folder("png_exif"), "exif.png"), "wb").write(png[:idat] + chunk(b"eXIf", exif) + png[idat:])
)PY";

}  // namespace

// The script creates its folders with makedirs, which raises if one is already there, so root must
// not hold an earlier set.
void write_crafted_folders(const fs::path& root) { run_python(kCraftedFiles, {root.string()}); }

// Reads Linux's /proc, so the process must still exist: with an empty stat text the substr below
// throws. The peak is the highest resident size so far, not the current one, and stays 0 if the
// line is missing.
ProcessUsage process_usage(pid_t pid) {
  ProcessUsage u;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) u.peak_kib = std::stol(line.substr(6));
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The last closing bracket ends the name even if the name contains brackets itself. Skipping it
  // and the space leaves the text at field 3, which is why the loop counts from 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold spaces
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 seconds of user and
  // system time together.
  u.cpu_seconds = double(ticks) / double(::sysconf(_SC_CLK_TCK));
  return u;
}

// Keyed by bare file name, so two files of the same name in different subfolders would share one
// entry, holding the reason read last.
std::map<std::string, std::string> scan_issues_by_name(const fs::path& library, std::int64_t folder_id) {
  db::Db db = std::move(db::open_library_database(library).value());
  std::map<std::string, std::string> out;
  auto st = db.prepare("SELECT path, reason FROM scan_issues WHERE folder_id = ?1");
  st.bind(1, folder_id);
  while (st.step()) out[fs::path(st.column_text(0)).filename().string()] = st.column_text(1);
  return out;
}

// Gives 0 both for a folder with no completed scan and for an id with no source row, so a test can
// wait for a value above 0.
std::int64_t scan_completed_at(const fs::path& library, std::int64_t folder_id) {
  db::Db db = std::move(db::open_library_database(library).value());
  auto st = db.prepare("SELECT COALESCE(scan_completed_at, 0) FROM media_sources WHERE legacy_folder_id = ?1");
  st.bind(1, folder_id);
  return st.step() ? st.column_int64(0) : 0;
}

// Both conditions are needed: an operation can be running with nothing pending behind it. A reply
// without pending_count does not count as idle, since null is not equal to 0.
bool host_queue_idle(HostProcess& host) {
  json status = value_of(host.ipc("get_queue_status", json::object()), "get_queue_status");
  return status["current_operation"].is_null() && status["pending_count"] == 0;
}

// The path must match the stored text exactly. The thumbnail is named after the row's id, so row
// 42 needs thumbnails/42.jpg; a missing row gives false before any file is looked for.
bool indexed_with_thumbnail(const fs::path& library, const fs::path& file) {
  db::Db db = std::move(db::open_library_database(library).value());
  auto st = db.prepare("SELECT id FROM images WHERE path = ?1");
  st.bind(1, file.string());
  return st.step() && fs::exists(library / "thumbnails" / fmt::format("{}.jpg", st.column_int64(0)));
}

// Optimising and face detection are switched off in the request. A refusal throws through
// value_of, so a returned id comes from a reply that reported success.
std::int64_t add_plain_folder(HostProcess& host, const fs::path& folder) {
  json added = value_of(host.ipc("add_folder", {{"folderPath", folder.string()},
                                                {"folderName", nullptr},
                                                {"toOptimize", false},
                                                {"detectFaces", false},
                                                {"maxSideSize", 1920}}),
                        "add_folder");
  return added["id"].get<std::int64_t>();
}

}  // namespace kestrova::test
