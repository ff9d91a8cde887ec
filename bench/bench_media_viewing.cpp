// What the viewer waits for, side by side with its anchor in one run: the display rendition of a
// 12-MP HEIC photo (4032 × 3024) as the web view receives it from the asset scheme (decode,
// fit, JPEG at the display quality) vs `vips copy photo.heic out.jpg[Q=90]` doing the same
// decode and encode on one worker (VIPS_CONCURRENCY=1), then on every core; then the same photo
// laid out as phones store it, a grid of 512 x 512 tiles. Two parts of ours alone say where the
// time goes: the HEIC decode, and the JPEG encode of the decoded picture.
// The allocator is set as the application sets it; the first rendition of a process finds the
// heap cold, so worst_ms shows what the first photo a user opens waits.
// The photo lives in $KESTROVA_BENCH_DIR (default /tmp/kestrova-bench-viewing) and is reused.
#include <benchmark/benchmark.h>
#include <libheif/heif.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/allocator.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "media/media_routes.h"
#include "support/media_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;

fs::path bench_dir() {
  const char* dir = std::getenv("KESTROVA_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp/kestrova-bench-viewing");
}

// A camera-sized photo of the moving test pattern with its colour halved both ways (4:2:0), as
// phones store it; vips would keep every chroma sample at this quality, which no phone does.
const fs::path& heic_photo() {
  static const fs::path photo = [] {
    const fs::path dir = bench_dir();
    fs::create_directories(dir);
    const fs::path heic = dir / "photo-4032x3024-420.heic";
    if (!fs::exists(heic)) {
      const fs::path png = dir / "photo-4032x3024.png";
      if (!fs::exists(png)) {
        test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=4032x3024", "-frames:v", "1", png.string()});
      }
      if (test::run_program({"vips", "copy", png.string(), heic.string() + "[Q=90,subsample_mode=on]"}) != 0) {
        return fs::path();
      }
    }
    return heic;
  }();
  return photo;
}

// ---- a phone's layout: a grid of 512 x 512 tiles ------------------------------------------------
// Phones store a photo as a grid of independently coded 512 x 512 tiles that the grid item puts
// together; the installed encoders write one coded picture only. The tiles are coded one by one
// and the grid file is written here, box by box.

void put16(std::string& out, std::uint32_t v) {
  out += char(v >> 8);
  out += char(v);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}
std::string box(const char* type, const std::string& payload) {
  std::string out;
  put32(out, std::uint32_t(8 + payload.size()));
  out += std::string(type, 4);
  return out + payload;
}
std::string full_box(const char* type, std::uint8_t version, std::uint32_t flags, const std::string& payload) {
  std::string head;
  put32(head, (std::uint32_t(version) << 24) | flags);
  return box(type, head + payload);
}

// The coded tile and its decoder configuration, as libheif wrote them into a one-picture file.
struct CodedTile {
  std::string config;  // the whole hvcC box
  std::string data;
};

heif_error collect(heif_context*, const void* data, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

std::optional<CodedTile> code_tile(const imaging::Image& rgb, std::uint32_t left, std::uint32_t top) {
  constexpr int kTile = 512;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_encoder_set_parameter_string(encoder, "chroma", "420");
  heif_image* img = nullptr;
  heif_image_create(kTile, kTile, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, kTile, kTile, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < kTile; ++y) {
    const std::uint32_t sy = std::min(top + std::uint32_t(y), rgb.height - 1);
    for (int x = 0; x < kTile; ++x) {
      const std::uint32_t sx = std::min(left + std::uint32_t(x), rgb.width - 1);
      std::memcpy(plane + y * stride + x * 3, rgb.pixels.data() + (std::size_t(sy) * rgb.width + sx) * 3, 3);
    }
  }
  std::string file;
  heif_writer writer{1, collect};
  const bool written = heif_context_encode_image(ctx, img, encoder, nullptr, nullptr).code == heif_error_Ok &&
                       heif_context_write(ctx, &writer, &file).code == heif_error_Ok;
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);
  if (!written) return std::nullopt;
  const auto whole_box = [&](const char* type) -> std::pair<std::size_t, std::size_t> {
    const std::size_t at = file.find(std::string(type, 4));
    if (at == std::string::npos || at < 4) return {0, 0};
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at - 4);
    return {at - 4, (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3]};
  };
  const auto [config_at, config_size] = whole_box("hvcC");
  const auto [data_at, data_size] = whole_box("mdat");
  if (config_size == 0 || data_size <= 8) return std::nullopt;
  return CodedTile{file.substr(config_at, config_size), file.substr(data_at + 8, data_size - 8)};
}

bool write_grid_heic(const fs::path& png, const fs::path& out) {
  std::string bytes;
  {
    std::ifstream in(png, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  imaging::Image rgb;
  std::string error;
  if (!imaging::decode_png(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), rgb, error)) return false;
  rgb = imaging::to_rgb8(std::move(rgb));
  const std::uint32_t columns = (rgb.width + 511) / 512, rows = (rgb.height + 511) / 512;
  std::vector<CodedTile> tiles;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c) {
      auto tile = code_tile(rgb, c * 512, r * 512);
      if (!tile) return false;
      tiles.push_back(std::move(*tile));
    }
  const std::uint32_t count = std::uint32_t(tiles.size());  // items 2 .. count + 1; item 1 is the grid
  std::string hdlr;
  put32(hdlr, 0);
  hdlr += "pict";
  put32(hdlr, 0), put32(hdlr, 0), put32(hdlr, 0);
  hdlr += '\0';
  std::string pitm;
  put16(pitm, 1);
  std::string iinf;
  put16(iinf, count + 1);
  const auto infe = [](std::uint32_t id, const char* type, std::uint32_t flags) {
    std::string e;
    put16(e, id), put16(e, 0);
    e += std::string(type, 4);
    e += '\0';
    return full_box("infe", 2, flags, e);
  };
  iinf += infe(1, "grid", 0);
  for (std::uint32_t i = 0; i < count; ++i) iinf += infe(i + 2, "hvc1", 1);
  std::string dimg;
  put16(dimg, 1), put16(dimg, count);
  for (std::uint32_t i = 0; i < count; ++i) put16(dimg, i + 2);
  const auto ispe = [](std::uint32_t w, std::uint32_t h) {
    std::string e;
    put32(e, w), put32(e, h);
    return full_box("ispe", 0, 0, e);
  };
  std::string ipco = ispe(rgb.width, rgb.height) + ispe(512, 512);
  for (const CodedTile& t : tiles) ipco += t.config;
  std::string ipma;
  put32(ipma, count + 1);
  put16(ipma, 1), ipma += char(1), ipma += char(1);
  for (std::uint32_t i = 0; i < count; ++i) {
    put16(ipma, i + 2), ipma += char(2);
    ipma += char(0x80 | (3 + i));  // its decoder configuration, essential
    ipma += char(2);
  }
  std::string grid;
  grid += char(0), grid += char(0), grid += char(rows - 1), grid += char(columns - 1);
  put16(grid, rgb.width), put16(grid, rgb.height);
  // The tiles' places in the file depend only on the sizes of the boxes before them.
  const auto meta_for = [&](std::uint32_t data_start) {
    std::string iloc;
    iloc += char(0x44), iloc += char(0x00);  // 4-byte offsets and lengths, no base offset or index
    put16(iloc, count + 1);
    put16(iloc, 1), put16(iloc, 1), put16(iloc, 0), put16(iloc, 1), put32(iloc, 0), put32(iloc, std::uint32_t(grid.size()));
    std::uint32_t at = data_start;
    for (std::uint32_t i = 0; i < count; ++i) {
      put16(iloc, i + 2), put16(iloc, 0), put16(iloc, 0), put16(iloc, 1), put32(iloc, at);
      put32(iloc, std::uint32_t(tiles[i].data.size()));
      at += std::uint32_t(tiles[i].data.size());
    }
    return full_box("meta", 0, 0,
                    full_box("hdlr", 0, 0, hdlr) + full_box("pitm", 0, 0, pitm) + full_box("iloc", 1, 0, iloc) +
                        full_box("iinf", 0, 0, iinf) + full_box("iref", 0, 0, box("dimg", dimg)) +
                        box("iprp", box("ipco", ipco) + full_box("ipma", 0, 0, ipma)) + box("idat", grid));
  };
  std::string ftyp = "heic";
  put32(ftyp, 0);
  ftyp += "mif1heic";
  ftyp = box("ftyp", ftyp);
  const std::size_t head = ftyp.size() + meta_for(0).size() + 8;
  std::string mdat;
  for (const CodedTile& t : tiles) mdat += t.data;
  std::ofstream(out, std::ios::binary) << ftyp << meta_for(std::uint32_t(head)) << box("mdat", mdat);
  return true;
}

// The same photo as a phone's grid of tiles.
const fs::path& grid_heic_photo() {
  static const fs::path photo = [] {
    if (heic_photo().empty()) return fs::path();
    const fs::path grid = bench_dir() / "photo-4032x3024-grid.heic";
    if (!fs::exists(grid) && !write_grid_heic(bench_dir() / "photo-4032x3024.png", grid)) return fs::path();
    return grid;
  }();
  return photo;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void rendition_ours(benchmark::State& state, const fs::path& photo) {
  if (photo.empty()) return state.SkipWithError("vips or libheif cannot write HEIC here");
  media_routes::asset_scope().allow(photo.parent_path());
  std::size_t bytes = 0;
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = media_routes::serve({"GET", "asset", photo.string(), std::nullopt});
    worst = std::max(worst, elapsed_ms(start));
    if (response.status != 200) return state.SkipWithError("the rendition failed");
    bytes = response.body.size();
  }
  state.counters["jpeg_KiB"] = double(bytes) / 1024.0;
  state.counters["worst_ms"] = worst;
}
void BM_HeicDisplayRendition_Ours(benchmark::State& state) { rendition_ours(state, heic_photo()); }
BENCHMARK(BM_HeicDisplayRendition_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HeicDisplayRendition_Part_decode(benchmark::State& state) {
  const fs::path& photo = heic_photo();
  if (photo.empty()) return state.SkipWithError("vips cannot write HEIC here");
  for (auto _ : state) {
    auto decoded = image_decoding::read_local_image(photo.string(), "heic");
    if (!decoded.ok()) return state.SkipWithError("the decode failed");
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
}
BENCHMARK(BM_HeicDisplayRendition_Part_decode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HeicDisplayRendition_Part_jpeg_encode(benchmark::State& state) {
  const fs::path& photo = heic_photo();
  if (photo.empty()) return state.SkipWithError("vips cannot write HEIC here");
  auto decoded = image_decoding::read_local_image(photo.string(), "heic");
  if (!decoded.ok()) return state.SkipWithError("the decode failed");
  for (auto _ : state) {
    std::vector<std::uint8_t> jpeg;
    std::string error;
    if (!imaging::encode_jpeg(decoded->image, 90, jpeg, error)) return state.SkipWithError("the encode failed");
    benchmark::DoNotOptimize(jpeg.data());
  }
}
BENCHMARK(BM_HeicDisplayRendition_Part_jpeg_encode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void vips_anchor(benchmark::State& state, const fs::path& photo, const char* concurrency) {
  if (photo.empty()) return state.SkipWithError("vips or libheif cannot write HEIC here");
  ::setenv("VIPS_CONCURRENCY", concurrency, 1);
  const std::string out = (bench_dir() / "anchor.jpg").string() + "[Q=90]";
  for (auto _ : state) {
    if (test::run_program({"vips", "copy", photo.string(), out}) != 0) return state.SkipWithError("vips failed");
  }
  ::unsetenv("VIPS_CONCURRENCY");
}
void BM_HeicDisplayRendition_Anchor_vips_one_worker(benchmark::State& state) { vips_anchor(state, heic_photo(), "1"); }
void BM_HeicDisplayRendition_Anchor_vips_every_core(benchmark::State& state) { vips_anchor(state, heic_photo(), "0"); }
BENCHMARK(BM_HeicDisplayRendition_Anchor_vips_one_worker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HeicDisplayRendition_Anchor_vips_every_core)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The phone's layout of the same photo, with the same anchors.
void BM_HeicGridDisplayRendition_Ours(benchmark::State& state) { rendition_ours(state, grid_heic_photo()); }
void BM_HeicGridDisplayRendition_Anchor_vips_one_worker(benchmark::State& state) {
  vips_anchor(state, grid_heic_photo(), "1");
}
void BM_HeicGridDisplayRendition_Anchor_vips_every_core(benchmark::State& state) {
  vips_anchor(state, grid_heic_photo(), "0");
}
BENCHMARK(BM_HeicGridDisplayRendition_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HeicGridDisplayRendition_Anchor_vips_one_worker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HeicGridDisplayRendition_Anchor_vips_every_core)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

// The allocator as the application sets it at start.
int main(int argc, char** argv) {
  if (!kestrova::base::keep_large_blocks_in_heap()) std::fputs("the allocator setting was refused\n", stderr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
