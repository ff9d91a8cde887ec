/*
 * Finds the EXIF block inside an image container and turns it into typed fields keyed by group and
 * tag. There are two ways to the block: read_exif_from_file picks a walker by the first 12 bytes
 * and steps through a FILE, while exif_block_from_memory walks JPEG, PNG and WebP layouts over a
 * buffer. A block from either way suits parse_exif_block, where a Reader serves read_ifd for the
 * main directory first and then for the two sub-directories it points at. Input without a usable
 * block yields an empty vector or nullopt.
 */
#include "media/exif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <libheif/heif.h>

namespace kestrova::exif {

const Field* ExifData::find(Group group, uint16_t tag) const {
  auto it = fields_.find({group, tag});
  return it == fields_.end() ? nullptr : &it->second;
}

namespace {

// Bounds-checked access to a TIFF-structured block.
class Reader {
 public:
  // Borrows the bytes, which must outlive the Reader. u16, u32 and at do no check of their own, so
  // has() must have passed for the range first.
  Reader(const uint8_t* data, size_t size, bool big_endian)
      : data_(data), size_(size), big_(big_endian) {}
  // Compares by subtraction, so a huge offset or n cannot wrap: with size 100, offset 98 and n 4
  // give 4 > 2 and fail.
  bool has(uint64_t offset, uint64_t n) const { return offset <= size_ && n <= size_ - offset; }
  uint16_t u16(size_t o) const {
    return big_ ? uint16_t(data_[o] << 8 | data_[o + 1]) : uint16_t(data_[o] | data_[o + 1] << 8);
  }
  uint32_t u32(size_t o) const {
    return big_ ? (uint32_t(data_[o]) << 24 | data_[o + 1] << 16 | data_[o + 2] << 8 | data_[o + 3])
                : (data_[o] | data_[o + 1] << 8 | data_[o + 2] << 16 | uint32_t(data_[o + 3]) << 24);
  }
  const uint8_t* at(size_t o) const { return data_ + o; }

 private:
  const uint8_t* data_;
  size_t size_;
  bool big_;
};

constexpr uint16_t kExifIfdPointer = 0x8769;
constexpr uint16_t kGpsIfdPointer = 0x8825;

size_t type_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Reads one IFD into `out`; returns the offsets of the Exif and GPS sub-IFDs when present.
bool read_ifd(const Reader& r, uint32_t offset, Group group, ExifData& out, uint32_t* exif_ifd,
              uint32_t* gps_ifd, size_t& parsed) {
  // An IFD is a 16-bit entry count followed by 12-byte entries: tag at 0, type at 2, count at 4,
  // value or offset at 8. The whole table is checked here, so the entry reads in the loop need no
  // check.
  if (!r.has(offset, 2)) return false;
  const uint16_t count = r.u16(offset);
  if (!r.has(offset + 2, uint64_t{count} * 12)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t e = offset + 2 + size_t{i} * 12;
    const uint16_t tag = r.u16(e);
    const uint16_t type = r.u16(e + 2);
    const uint32_t n = r.u32(e + 4);
    const size_t unit = type_size(type);
    if (unit == 0) continue;
    const uint64_t bytes = uint64_t{n} * unit;
    // Up to 4 bytes sit in the entry itself; more lie at an offset from the start of the TIFF
    // block. One SHORT is 2 bytes and is read at e + 8; three RATIONALs are 24 bytes and are read
    // where the entry points.
    const size_t value_at = bytes <= 4 ? e + 8 : r.u32(e + 8);
    // An entry that points outside the block is dropped alone; the rest of the table is still
    // read.
    if (!r.has(value_at, bytes)) continue;
    Field f;
    // Values beyond these bounds are a crafted block's, never a camera's: known only by type.
    const bool read_values = bytes <= kMaxExifValueBytes && bytes <= kMaxExifParsedBytes - parsed;
    if (read_values) parsed += size_t(bytes);
    if (!read_values) {
      f.type = ValueType::Other;
    } else if (type == 2) {
      f.type = ValueType::Ascii;
      const char* s = reinterpret_cast<const char*>(r.at(value_at));
      std::string current;
      for (uint32_t k = 0; k < n; ++k) {
        if (s[k] == '\0') {
          f.ascii.push_back(std::move(current));
          current.clear();
        } else {
          current.push_back(s[k]);
        }
      }
      // Adds what follows the last NUL, so text without a terminator is kept; an "N" with its NUL
      // gives "N" and then an empty piece, which is dropped.
      f.ascii.push_back(std::move(current));
      if (f.ascii.back().empty()) f.ascii.pop_back();
    } else if (type == 3 || type == 4) {
      f.type = type == 3 ? ValueType::Short : ValueType::Long;
      for (uint32_t k = 0; k < n; ++k)
        f.integers.push_back(type == 3 ? r.u16(value_at + k * 2) : r.u32(value_at + k * 4));
    } else if (type == 5) {
      f.type = ValueType::Rational;
      for (uint32_t k = 0; k < n; ++k)
        f.rationals.emplace_back(r.u32(value_at + k * 8), r.u32(value_at + k * 8 + 4));
    } else {
      f.type = ValueType::Other;
    }
    if (group == Group::Tiff && tag == kExifIfdPointer && !f.integers.empty() && exif_ifd)
      *exif_ifd = f.integers[0];
    if (group == Group::Tiff && tag == kGpsIfdPointer && !f.integers.empty() && gps_ifd)
      *gps_ifd = f.integers[0];
    out.set(group, tag, std::move(f));
  }
  return true;
}

}  // namespace

std::optional<ExifData> parse_exif_block(const std::vector<uint8_t>& block) {
  size_t start = 0;
  if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) start = 6;
  if (block.size() < start + 8) return std::nullopt;
  const uint8_t* d = block.data() + start;
  const size_t size = block.size() - start;
  bool big;
  if (d[0] == 'I' && d[1] == 'I') big = false;
  else if (d[0] == 'M' && d[1] == 'M') big = true;
  else return std::nullopt;
  Reader r(d, size, big);
  // 42 is the TIFF magic number, read in the block's own byte order. The size check above covers
  // this read and that of the first IFD's offset at byte 4.
  if (r.u16(2) != 42) return std::nullopt;
  ExifData data;
  uint32_t exif_ifd = 0, gps_ifd = 0;
  size_t parsed = 0;
  if (!read_ifd(r, r.u32(4), Group::Tiff, data, &exif_ifd, &gps_ifd, parsed)) return std::nullopt;
  // The sub-directories get no pointer slots, so a block cannot make the parse nest or loop. Their
  // results are ignored: a broken one leaves the fields already read. `parsed` runs on through all
  // three directories, which makes the value limit one for the whole block.
  if (exif_ifd) read_ifd(r, exif_ifd, Group::Exif, data, nullptr, nullptr, parsed);
  if (gps_ifd) read_ifd(r, gps_ifd, Group::Gps, data, nullptr, nullptr, parsed);
  return data;
}

std::optional<int> orientation(const ExifData& data) {
  const Field* f = data.find(Group::Tiff, kTagOrientation);
  if (!f || f->type != ValueType::Short || f->integers.empty()) return std::nullopt;
  const uint32_t v = f->integers[0];
  if (v < 1 || v > 8) return std::nullopt;
  return int(v);
}

std::vector<uint8_t> exif_block_from_jpeg(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return {};
  size_t pos = 2;
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) return {};
    const uint8_t marker = data[pos + 1];
    // A marker may be preceded by 0xFF fill bytes; moving on by one keeps the last of them as the
    // marker's prefix.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return {};
    const size_t len = size_t(data[pos + 2]) << 8 | data[pos + 3];
    // The length counts its own 2 bytes but not the 2 marker bytes, so a segment ends at pos + 2 +
    // len. The returned block starts at pos + 10, past the marker, the length and the 6-byte
    // "Exif" prefix.
    if (len < 2 || pos + 2 + len > size) return {};
    if (marker == 0xE1 && len >= 8 && std::memcmp(data + pos + 4, "Exif\0\0", 6) == 0)
      return std::vector<uint8_t>(data + pos + 10, data + pos + 2 + len);
    pos += 2 + len;
  }
  return {};
}

std::vector<uint8_t> exif_block_from_memory(const uint8_t* data, size_t size) {
  // A JPEG's block is at most one 64 KiB segment; a larger chunk of another format is copied no
  // further than parsing would read of it.
  constexpr uint64_t kMaxBlock = 4u << 20;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return exif_block_from_jpeg(data, size);
  const auto be32 = [&](size_t at) {
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  const auto le32 = [&](size_t at) {
    return data[at] | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
  };
  if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
    for (size_t at = 8; at + 8 <= size;) {
      const uint64_t len = be32(at);
      if (len > size - at - 8) return {};
      if (std::memcmp(data + at + 4, "eXIf", 4) == 0)
        return len > kMaxBlock ? std::vector<uint8_t>{} : std::vector<uint8_t>(data + at + 8, data + at + 8 + len);
      if (std::memcmp(data + at + 4, "IDAT", 4) == 0 || std::memcmp(data + at + 4, "IEND", 4) == 0) return {};
      // Length, type and checksum add 12 bytes to the data: a chunk at 8 with 13 bytes of data is
      // followed by one at 33.
      at += 12 + size_t(len);
    }
    return {};
  }
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
    for (size_t at = 12; at + 8 <= size;) {
      const uint64_t len = le32(at + 4);
      if (len > size - at - 8) return {};
      if (std::memcmp(data + at, "EXIF", 4) == 0)
        return len > kMaxBlock ? std::vector<uint8_t>{} : std::vector<uint8_t>(data + at + 8, data + at + 8 + len);
      // RIFF pads odd chunks to even length: 5 bytes of data in the chunk at 12 put the next
      // header at 12 + 8 + 5 + 1 = 26.
      at += 8 + size_t(len) + (len & 1);
    }
  }
  return {};
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool read_exact(std::FILE* f, void* out, size_t n) { return std::fread(out, 1, n, f) == n; }

// Expects the stream just past the two start bytes. Unlike exif_block_from_jpeg it returns the
// segment with its "Exif" prefix, which parse_exif_block strips.
std::vector<uint8_t> jpeg_exif(std::FILE* f) {
  uint8_t head[4];
  while (read_exact(f, head, 2)) {
    if (head[0] != 0xFF) return {};
    if (head[1] == 0xFF) {
      std::fseek(f, -1, SEEK_CUR);
      continue;
    }
    if (head[1] == 0xDA || head[1] == 0xD9) return {};
    if (!read_exact(f, head + 2, 2)) return {};
    const size_t len = size_t(head[2]) << 8 | head[3];
    if (len < 2) return {};
    if (head[1] == 0xE1 && len >= 8) {
      std::vector<uint8_t> seg(len - 2);
      if (!read_exact(f, seg.data(), seg.size())) return {};
      if (std::memcmp(seg.data(), "Exif\0\0", 6) == 0) return seg;
      // The segment has been read whole, so the stream already stands at the next marker; an APP1
      // with other content, such as XMP, is passed over this way.
      continue;
    }
    if (std::fseek(f, long(len - 2), SEEK_CUR) != 0) return {};
  }
  return {};
}

// Walks the chunks from just past the 8-byte signature. Image data is skipped rather than ending
// the search, so an eXIf chunk behind it is found too; exif_block_from_memory stops at IDAT.
std::vector<uint8_t> png_exif(std::FILE* f) {
  uint8_t head[8];
  while (read_exact(f, head, 8)) {
    const uint32_t len = uint32_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      if (len > (64u << 20)) return {};
      std::vector<uint8_t> block(len);
      if (!read_exact(f, block.data(), len)) return {};
      return block;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return {};
    if (std::fseek(f, long(len) + 4, SEEK_CUR) != 0) return {};
  }
  return {};
}

std::vector<uint8_t> webp_exif(std::FILE* f) {
  uint8_t head[8];
  while (read_exact(f, head, 8)) {
    const uint32_t len = head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24;
    if (std::memcmp(head, "EXIF", 4) == 0) {
      if (len > (64u << 20)) return {};
      std::vector<uint8_t> block(len);
      if (!read_exact(f, block.data(), len)) return {};
      return block;
    }
    if (std::fseek(f, long(len + (len & 1)), SEEK_CUR) != 0) return {};
  }
  return {};
}

// libheif opens the file itself, by path. The guards free the context and the handle on the way
// out; the handle's guard is declared later, so it is released first.
std::vector<uint8_t> heif_exif(const std::filesystem::path& path) {
  heif_context* ctx = heif_context_alloc();
  std::unique_ptr<heif_context, void (*)(heif_context*)> guard(ctx, heif_context_free);
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code != heif_error_Ok) return {};
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) return {};
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> hguard(handle,
                                                                                heif_image_handle_release);
  heif_item_id id;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return {};
  std::vector<uint8_t> block(heif_image_handle_get_metadata_size(handle, id));
  if (block.size() < 4 || heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok)
    return {};
  // The block starts with a big-endian offset to the TIFF header.
  const uint32_t skip = uint32_t(block[0]) << 24 | block[1] << 16 | block[2] << 8 | block[3];
  // A skip of 0 starts the result at byte 4, a skip of 6 at byte 10. The 64-bit sum keeps a large
  // skip from wrapping past the check.
  if (uint64_t{skip} + 4 > block.size()) return {};
  return std::vector<uint8_t>(block.begin() + 4 + skip, block.end());
}

// A TIFF file is itself the EXIF structure; it is read in full only up to 64 MiB.
std::vector<uint8_t> tiff_whole(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return {};
  const long size = std::ftell(f);
  if (size <= 0 || size > (64L << 20)) return {};
  std::fseek(f, 0, SEEK_SET);
  std::vector<uint8_t> all(static_cast<size_t>(size));
  if (!read_exact(f, all.data(), all.size())) return {};
  return all;
}

}  // namespace

std::optional<ExifData> read_exif_from_file(const std::filesystem::path& path) {
  // Only regular files: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  File f(::fdopen(fd, "rb"));
  // Once fdopen succeeds the FILE owns fd and closes it; only after a failure is it still closed
  // by hand.
  if (!f) {
    ::close(fd);
    return std::nullopt;
  }
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  uint8_t magic[12] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, f.get());
  std::vector<uint8_t> block;
  if (got >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
    std::fseek(f.get(), 2, SEEK_SET);
    block = jpeg_exif(f.get());
  } else if (got >= 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) {
    std::fseek(f.get(), 8, SEEK_SET);
    block = png_exif(f.get());
  } else if (got >= 12 && std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0) {
    // The 12 bytes read for the signature are exactly the RIFF header, so the stream already
    // stands at the first chunk; the JPEG and PNG branches have to seek back.
    block = webp_exif(f.get());
  } else if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                          (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42))) {
    block = tiff_whole(f.get());
  } else if (got >= 12 && std::memcmp(magic + 4, "ftyp", 4) == 0) {
    f.reset();
    block = heif_exif(path);
  }
  if (block.empty()) return std::nullopt;
  return parse_exif_block(block);
}

}  // namespace kestrova::exif
