#include "search/compact_scan.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "search/copy_files.h"

namespace kestrova::search::vector_index {

// Packs one half-byte per component, two components to a byte: in each run of 32 components,
// byte k holds component k in its low four bits and component 16 + k in its high four, which the
// scan takes apart with one mask and one shift.
void pack_halves(const std::uint8_t* halves, std::uint8_t* packed) {
  for (std::size_t g = 0; g < kDimensions; g += 32) {
    for (std::size_t k = 0; k < 16; ++k) {
      packed[g / 2 + k] = static_cast<std::uint8_t>(halves[g + k] | (halves[g + 16 + k] << 4));
    }
  }
}

float l2_distance(const float* a, const float* b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kDimensions; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

namespace {

// whole_dot_avx2 takes 64 components a step, each 128-bit lane of its registers holding 32 of
// them: its t-th query load of the step at g multiplies components g + 32 h + 8 t + k (k < 8) in
// lane h.
std::vector<std::int16_t> whole_order(const std::vector<std::int16_t>& codes) {
  std::vector<std::int16_t> order(kDimensions);
  for (std::size_t g = 0; g < kDimensions; g += 64) {
    for (std::size_t t = 0; t < 4; ++t) {
      for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t k = 0; k < 8; ++k) order[g + 16 * t + 8 * h + k] = codes[g + 32 * h + 8 * t + k];
      }
    }
  }
  return order;
}

}  // namespace

CompactQuery compact_query(const float* query) {
  CompactQuery q;
  q.codes.assign(kDimensions, 0);
  q.whole_order.assign(kDimensions, 0);
  float largest = 0;
  for (std::size_t i = 0; i < kDimensions; ++i) {
    largest = std::max(largest, std::fabs(query[i]));
    q.norm2 += static_cast<double>(query[i]) * static_cast<double>(query[i]);
  }
  if (!std::isfinite(largest) || !std::isfinite(q.norm2)) {
    q.error = std::numeric_limits<double>::infinity();
    return q;
  }
  if (largest == 0) return q;
  // A power of two, so scale × code is exact and the remainder below is the true one.
  q.scale = std::ldexp(1.0, std::ilogb(static_cast<double>(largest) / 32767.0) + 1);
  double remainder = 0;
  for (std::size_t i = 0; i < kDimensions; ++i) {
    const long code = std::clamp(std::lrint(static_cast<double>(query[i]) / q.scale), -32767L, 32767L);
    q.codes[i] = static_cast<std::int16_t>(code);
    q.code_sum += code;
    const double r = static_cast<double>(query[i]) - q.scale * static_cast<double>(code);
    remainder += r * r;
  }
  q.error = std::sqrt(remainder) * (1 + 1e-9) + 1e-300;
  q.whole_order = whole_order(q.codes);
  return q;
}

namespace {

// Σ query × halves over the packed halves of one vector (see pack_halves), exact: each of the
// four 32-bit lanes adds 288 products of at most 32,767 × 15 in magnitude (1.5e8 < 2^31), and the
// lanes are added in 64 bits.
std::int64_t half_dot_sse(const std::int16_t* query, const std::uint8_t* packed) {
  const __m128i mask = _mm_set1_epi16(15);
  __m128i acc = _mm_setzero_si128();
  for (std::size_t g = 0; g < kDimensions; g += 32) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + g / 2));
    const __m128i first = _mm_cvtepu8_epi16(bytes);
    const __m128i second = _mm_cvtepu8_epi16(_mm_srli_si128(bytes, 8));
    const auto q = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + g + at)); };
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_and_si128(first, mask), q(0)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_and_si128(second, mask), q(8)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srli_epi16(first, 4), q(16)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srli_epi16(second, 4), q(24)));
  }
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

// The same sum, 32 components a step (eight lanes of 144 products each). Integer sums, so the
// result is the one above to the last bit; the scan reads every coarse half of the copy, and this
// halves its instructions.
[[gnu::target("avx2")]] std::int64_t half_dot_avx2(const std::int16_t* query, const std::uint8_t* packed) {
  const __m256i mask = _mm256_set1_epi16(15);
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t g = 0; g < kDimensions; g += 32) {
    const __m256i bytes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + g / 2)));
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + g));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + g + 16));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_and_si256(bytes, mask), low));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_srli_epi16(bytes, 4), high));
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::int64_t sum = 0;
  for (const std::int32_t lane : lanes) sum += lane;
  return sum;
}

using HalfDot = std::int64_t (*)(const std::int16_t*, const std::uint8_t*);
bool has_avx2() {
  __builtin_cpu_init();  // may run before the constructor that would have done it
  return __builtin_cpu_supports("avx2");
}
const HalfDot half_dot = has_avx2() ? half_dot_avx2 : half_dot_sse;

// Σ query × (16 × coarse + fine) over both halves of one vector: the dot of its byte codes
// offset by 128 (each below 256), in one pass where two half_dot calls would multiply every
// component twice and load the query twice. Each byte code is put together from its two halves
// in 8-bit lanes and widened to 16 bits for the multiply. Exact: with two accumulators, each
// 32-bit lane adds 144 products of at most 32,767 × 255 (1.2e9 < 2^31).
std::int64_t whole_dot_sse(const CompactQuery& query, const std::uint8_t* coarse, const std::uint8_t* fine) {
  const __m128i low_half = _mm_set1_epi8(15), high_half = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero, acc1 = zero;
  const std::int16_t* q = query.codes.data();
  for (std::size_t g = 0; g < kDimensions; g += 32) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + g / 2));
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fine + g / 2));
    // Byte k: the codes of components g + k and g + 16 + k.
    const __m128i first = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(c, 4), high_half), _mm_and_si128(f, low_half));
    const __m128i second = _mm_or_si128(_mm_and_si128(c, high_half), _mm_and_si128(_mm_srli_epi16(f, 4), low_half));
    const auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + g + k)); };
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(first, zero), at(0)));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(first, zero), at(8)));
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(second, zero), at(16)));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(second, zero), at(24)));
  }
  alignas(16) std::int32_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc0);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), acc1);
  std::int64_t sum = 0;
  for (const std::int32_t lane : lanes) sum += lane;
  return sum;
}

// The same sum, 64 components a step: each 128-bit lane does what one step above does, so the
// query is taken in whole_order. Each 32-bit lane of the two accumulators adds 72 products.
[[gnu::target("avx2")]] std::int64_t whole_dot_avx2(const CompactQuery& query, const std::uint8_t* coarse,
                                                    const std::uint8_t* fine) {
  const __m256i low_half = _mm256_set1_epi8(15), high_half = _mm256_set1_epi8(static_cast<char>(0xF0));
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero;
  const std::int16_t* q = query.whole_order.data();
  for (std::size_t g = 0; g < kDimensions; g += 64) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + g / 2));
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + g / 2));
    const __m256i first =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(c, 4), high_half), _mm256_and_si256(f, low_half));
    const __m256i second =
        _mm256_or_si256(_mm256_and_si256(c, high_half), _mm256_and_si256(_mm256_srli_epi16(f, 4), low_half));
    const auto* at = reinterpret_cast<const __m256i*>(q + g);
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(first, zero), _mm256_loadu_si256(at)));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(first, zero), _mm256_loadu_si256(at + 1)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(second, zero), _mm256_loadu_si256(at + 2)));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(second, zero), _mm256_loadu_si256(at + 3)));
  }
  alignas(32) std::int32_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), acc1);
  std::int64_t sum = 0;
  for (const std::int32_t lane : lanes) sum += lane;
  return sum;
}

using WholeDot = std::int64_t (*)(const CompactQuery&, const std::uint8_t*, const std::uint8_t*);
const WholeDot whole_dot = has_avx2() ? whole_dot_avx2 : whole_dot_sse;

// The 32-bit evaluation of a distance d (1,152 rounded squares and differences summed one after
// the other, then a rounded square root) lies within d × (1 ± 3.5e-5), give or take what
// underflow loses (below 1e-20); the margins below are wider than both.
constexpr double kRelativeMargin = 1e-4;
constexpr double kAbsoluteMargin = 1e-12;

// The interval of a vector `scale` × codes + remainder, |remainder| ≤ `error`, whose codes have
// the squared norm `c2` and the exact dot `code_dot` with the query's codes.
void interval(const CompactQuery& query, double s, std::int64_t code_dot, double c2, double error, double& lower,
              double& upper) {
  const double dot = query.scale * static_cast<double>(code_dot);
  // |query − scale × codes|² = |q|² − 2 s ⟨q, codes⟩ + s² |codes|², where ⟨q, codes⟩ is the exact
  // dot of the query's codes give or take |query remainder| × |codes|.
  const double middle = query.norm2 - 2 * s * dot + s * s * c2;
  const double radius =
      2 * s * query.error * std::sqrt(c2) + 1e-12 * (query.norm2 + 2 * s * std::fabs(dot) + s * s * c2) + 1e-300;
  // The vector lies within `error` of scale × codes: the triangle inequality moves the
  // distance by at most that much.
  const double near = std::sqrt(std::max(0.0, middle - radius)) - error;
  const double far = std::sqrt(middle + radius) + error;
  lower = std::max(0.0, near * (1 - kRelativeMargin) - kAbsoluteMargin);
  upper = far * (1 + kRelativeMargin) + kAbsoluteMargin;
}

bool unbounded(const CompactQuery& query, const VectorCode& m, double& lower, double& upper) {
  if (!m.exact_only && std::isfinite(query.error)) return false;
  lower = 0;
  upper = std::numeric_limits<double>::infinity();
  return true;
}

// With c + 128 = 16 × high + low for each code c, and the coarse value 16 × high − 120:
// Σ q × coarse = 16 Σ q × high − 120 Σ q, and Σ q × c = 16 Σ q × high + Σ q × low − 128 Σ q.
// |Σ q × high| ≤ 1,152 × 32,767 × 15 < 2^31.
void coarse_serial(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                   std::size_t count, double* lower, double* upper, std::int32_t* dots) {
  for (std::size_t n = 0; n < count; ++n) {
    const VectorCode& m = vectors.meta(positions[n]);
    const std::int64_t high = half_dot(query.codes.data(), vectors.coarse(positions[n]));
    if (dots) dots[n] = static_cast<std::int32_t>(high);
    if (unbounded(query, m, lower[n], upper[n])) continue;
    interval(query, m.scale, 16 * high - 120 * query.code_sum, m.coarse_norm2, m.coarse_error, lower[n], upper[n]);
  }
}

// Fine halves not in place (a file the kernel would not map) come from it a run of up to this
// many vectors at a time (144 KB, a buffer that stays in the cache), where at least kRunFrom of
// the vectors asked for next lie in the run, and one vector at a time otherwise.
constexpr std::size_t kRunVectors = 256;
constexpr std::size_t kRunFrom = 8;

// The fine halves of positions[n] for a scan that asks for them in the order of `positions`.
class FineHalves {
 public:
  // The buffers are allocated with the first read: a scan of a copy in place reads none, and
  // its slices allocate nothing.
  const std::uint8_t* at(const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count,
                         std::size_t n) {
    const std::uint32_t p = positions[n];
    const CodeBlock& block = *vectors.blocks[p / kBlockVectors];
    const std::size_t in_block = p % kBlockVectors;
    if (const std::uint8_t* in_place = block.fine_in_place()) return in_place + in_block * kPackedBytes;
    if (run_block_ == &block && in_block >= run_from_ && in_block < run_to_) {
      return run_buffer_.data() + (in_block - run_from_) * kPackedBytes;
    }
    const std::size_t end = std::min(block.meta.size(), in_block + kRunVectors);
    std::size_t in_run = 1;
    for (std::size_t k = n + 1; k < count && in_run < kRunFrom; ++k) {
      const std::uint32_t next = positions[k];
      if (next / kBlockVectors != p / kBlockVectors || next % kBlockVectors < in_block ||
          next % kBlockVectors >= end) {
        break;
      }
      ++in_run;
    }
    if (in_run < kRunFrom) return block.fine_data(in_block, 1, one_buffer_);
    block.fine_data(in_block, end - in_block, run_buffer_);
    run_block_ = &block;
    run_from_ = in_block;
    run_to_ = end;
    return run_buffer_.data();
  }

 private:
  std::vector<std::uint8_t> run_buffer_, one_buffer_;
  const CodeBlock* run_block_ = nullptr;
  std::size_t run_from_ = 0, run_to_ = 0;
};

void fine_serial(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                 std::size_t count, double* lower, double* upper, const std::int32_t* dots) {
  FineHalves fine;
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint32_t p = positions[n];
    const VectorCode& m = vectors.meta(p);
    if (unbounded(query, m, lower[n], upper[n])) continue;
    const std::int64_t high = dots ? dots[n] : half_dot(query.codes.data(), vectors.coarse(p));
    const std::int64_t low = half_dot(query.codes.data(), fine.at(vectors, positions, count, n));
    interval(query, m.scale, 16 * high + low - 128 * query.code_sum, m.norm2, m.error, lower[n], upper[n]);
  }
}

// Whether the lower end of the interval interval() gives lies beyond a bound, decided without its
// square roots: lower > bound exactly when √(middle − radius) exceeds
// (bound + kAbsoluteMargin) / (1 − kRelativeMargin) + error, where `reach` is that quotient
// (BoundTest). The comparison is made a trifle harder to pass than that, so its rounding never
// drops a vector the interval would keep.
struct BoundTest {
  double bound = std::numeric_limits<double>::infinity();
  double reach = std::numeric_limits<double>::infinity();

  void set(double b) {
    bound = b;
    reach = (b + kAbsoluteMargin) / (1 - kRelativeMargin);
  }
  // Whether any interval can lie beyond the bound.
  bool bounded() const { return reach < std::numeric_limits<double>::infinity(); }
  bool beyond(const CompactQuery& query, double s, std::int64_t code_dot, double c2, double error) const {
    if (!bounded()) return false;
    const double dot = query.scale * static_cast<double>(code_dot);
    const double middle = query.norm2 - 2 * s * dot + s * s * c2;
    const double radius =
        2 * s * query.error * std::sqrt(c2) + 1e-12 * (query.norm2 + 2 * s * std::fabs(dot) + s * s * c2) + 1e-300;
    const double t = reach + error;
    return middle - radius > t * t * (1 + 1e-9);
  }
};

// The running bound of a nearest-first scan, shared by its slices: the `nearest` smallest upper
// bounds that pass found so far in any slice. Any vector whose lower bound lies beyond the
// largest of them is beaten by that many, wherever they were found; with a bound of its own, each
// slice only learnt that from its own few thousand vectors, and read the fine halves of most of
// them. A slice reads the bound without the lock: the bound only falls, and any value it ever held
// is one such upper bound. A slice hands its upper bounds over a few at a time (Offers), so a
// window nearly as large as the scan takes the lock once per batch, not once per vector; a window
// no smaller than the scan never has a bound, and takes no upper bounds at all.
class SharedBound {
 public:
  SharedBound(std::uint64_t nearest, std::size_t count) : nearest_(nearest), settable_(nearest < count) {}

  double bound() const { return bound_.load(std::memory_order_relaxed); }
  bool settable() const { return settable_; }

  // Takes `uppers` unless another slice holds the bound, and answers whether it did: a slice never
  // waits for another, which on a busy machine may be put off its core holding the bound, for
  // milliseconds, while every slice queues behind it. With `wait` (once the slices are done), it
  // takes them in any case.
  bool offer(const std::vector<double>& uppers, bool wait = false) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (wait) lock.lock();
    else if (!lock.try_lock()) return false;
    for (const double upper : uppers) {
      if (!(upper < bound_.load(std::memory_order_relaxed))) continue;
      heap_.push_back(upper);
      std::push_heap(heap_.begin(), heap_.end());
      if (heap_.size() > nearest_) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
      }
      if (heap_.size() >= nearest_) bound_.store(heap_.front(), std::memory_order_relaxed);
    }
    return true;
  }

 private:
  const std::uint64_t nearest_;
  const bool settable_;
  std::mutex mutex_;
  std::vector<double> heap_;  // largest first
  std::atomic<double> bound_{std::numeric_limits<double>::infinity()};
};

// One slice's upper bounds on their way to the shared bound: handed over once a few have come or
// the slice has moved on a while since the last, when no other slice holds the bound (else a
// little later); at the slice's end, what the bound has not taken goes to `late`, which the scan
// hands over once its slices are done. Held back, they only leave the bound looser for a moment.
class Offers {
 public:
  explicit Offers(SharedBound& shared) : shared_(shared) {}

  void add(double upper) {
    if (shared_.settable()) pending_.push_back(upper);
  }
  void step() {
    if (pending_.empty()) return;
    ++since_;
    if ((pending_.size() >= kBatch || since_ >= kVectors) && since_ >= retry_at_) hand_over();
  }
  void finish(std::vector<double>& late) {
    if (!pending_.empty()) hand_over();
    late.insert(late.end(), pending_.begin(), pending_.end());
  }

 private:
  void hand_over() {
    if (shared_.offer(pending_)) {
      pending_.clear();
      since_ = retry_at_ = 0;
    } else {
      retry_at_ = since_ + kRetry;
    }
  }

  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kVectors = 256;
  static constexpr std::size_t kRetry = 32;
  SharedBound& shared_;
  std::vector<double> pending_;
  std::size_t since_ = 0, retry_at_ = 0;
};

// What one slice of a nearest-first scan keeps: each vector whose lower bound came within the
// running bound, with that lower bound, and the upper bounds it could not hand over.
struct NearestKept {
  std::vector<std::pair<std::uint32_t, double>> kept;
  std::vector<double> late;
};

// Whether a slice tests a vector's coarse interval against the running bound before it reads the
// vector's fine halves. The test pays for itself by the vectors it rules out: each spares a read
// of 576 bytes and a dot product. Around a query among evenly spread vectors it rules out almost
// none, and then only costs a second pass over each vector's components and its arithmetic: the
// slice takes both halves in one dot product (the same integer sum) and tests one vector in
// kProbeEvery the old way, to notice when the test would pay again. Only the time depends on the
// choice: a vector the coarse test would have ruled out lies beyond the running bound, and is
// at worst kept for its fine interval, which a later bound or the exact distances rule out.
class CoarseChoice {
 public:
  // Whether the next vector is to be taken whole, without its coarse test.
  bool whole() { return whole_ && ++since_probe_ % kProbeEvery != 0; }

  // The outcome of a coarse test made against a running bound.
  void tested(bool ruled_out) {
    ++tested_;
    ruled_out_ += ruled_out ? 1 : 0;
    if (tested_ < kWindow) return;
    whole_ = ruled_out_ * kPaysFrom < tested_;
    tested_ = ruled_out_ = 0;
  }

 private:
  // Tests per choice (so a slice taking vectors whole looks again every 256 vectors); the test
  // pays from one vector in kPaysFrom ruled out.
  static constexpr std::size_t kWindow = 16;
  static constexpr std::size_t kPaysFrom = 4;
  static constexpr std::size_t kProbeEvery = 16;
  bool whole_ = false;
  std::size_t since_probe_ = 0, tested_ = 0, ruled_out_ = 0;
};

// How many candidates ahead a pass over a scattered list asks for the next vector's codes. The
// processor's own prefetchers follow the pass through a run of positions, but a filter's
// candidates strewn through the copy (a capture range admitting 40 % of the pictures) took 1.04–1.1
// times as long as the whole pass over every picture; asked for two candidates ahead they took
// 0.81–0.88 of it at a load of 3–5, and 0.9–0.95 of the time without the hint at a load of 6 (one,
// three, four or six ahead gained no more). A run of positions, as the whole pass reads, asks for
// nothing. A filter searched again is scanned over its gathered codes, one run, instead.
constexpr std::size_t kPrefetchAhead = 2;

void prefetch_lines(const std::uint8_t* at) {
  const char* bytes = reinterpret_cast<const char*>(at);
  for (std::size_t line = 0; line < kPackedBytes; line += 64) _mm_prefetch(bytes + line, _MM_HINT_T0);
  _mm_prefetch(bytes + kPackedBytes - 1, _MM_HINT_T0);  // a vector not aligned to lines spans one more
}

// The coarse halves of the vector at `position`, and its fine halves where they are in place
// (asked for only while the slice took vectors whole, the pass over the spread gained nothing).
void prefetch_codes(const VectorBlocks& vectors, std::uint32_t position) {
  const CodeBlock& block = *vectors.blocks[position / kBlockVectors];
  const std::size_t at = (position % kBlockVectors) * kPackedBytes;
  prefetch_lines(block.coarse_data() + at);
  if (const std::uint8_t* fine = block.fine_in_place()) prefetch_lines(fine + at);
}

void nearest_serial(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                    std::size_t from, std::size_t to, DistancePasses passes, double cutoff, SharedBound& shared,
                    NearestKept& kept) {
  FineHalves fine;
  BoundTest test;
  CoarseChoice choice;
  Offers offers(shared);
  for (std::size_t n = from; n < to; ++n, offers.step()) {
    if (const double b = shared.bound(); b != test.bound) test.set(b);
    const std::uint32_t p = positions[n];
    // Within a run of positions the processor prefetches by itself.
    if (n + kPrefetchAhead < to && positions[n + kPrefetchAhead] != p + kPrefetchAhead) {
      prefetch_codes(vectors, positions[n + kPrefetchAhead]);
    }
    const VectorCode& m = vectors.meta(p);
    double lower = 0, upper = 0;
    if (unbounded(query, m, lower, upper)) {
      kept.kept.emplace_back(static_cast<std::uint32_t>(n), 0.0);
      continue;
    }
    const std::uint8_t* coarse = vectors.coarse(p);
    std::int64_t code_dot = 0;
    // With no bound yet, no coarse interval can be ruled out.
    if (!test.bounded() || choice.whole()) {
      code_dot = whole_dot(query, coarse, fine.at(vectors, positions, to, n)) - 128 * query.code_sum;
    } else {
      const std::int64_t high = half_dot(query.codes.data(), coarse);
      const bool ruled_out =
          test.beyond(query, m.scale, 16 * high - 120 * query.code_sum, m.coarse_norm2, m.coarse_error);
      choice.tested(ruled_out);
      if (ruled_out) continue;
      const std::int64_t low = half_dot(query.codes.data(), fine.at(vectors, positions, to, n));
      code_dot = 16 * high + low - 128 * query.code_sum;
    }
    // Most vectors end here once the bound is set, without the interval's square roots.
    if (test.beyond(query, m.scale, code_dot, m.norm2, m.error)) continue;
    interval(query, m.scale, code_dot, m.norm2, m.error, lower, upper);
    if (lower > test.bound) continue;
    if (upper < test.bound && passes(upper, cutoff)) offers.add(upper);
    kept.kept.emplace_back(static_cast<std::uint32_t>(n), lower);
  }
  offers.finish(kept.late);
}

// A scan reads every vector's codes (115 MB at 100,000 pictures), which a few cores do not read
// at the memory's pace, least of all on a machine busy with other work.
constexpr std::size_t kMaxParts = 16;

// How long the caller of a scan waits awake for the last slices the helpers are running before
// it sleeps: a sleeping thread's wake-up took 40 to 100 microseconds on the loaded test machine,
// and most scans' last slices end well within this.
constexpr std::chrono::microseconds kWaitAwake{200};

// The scan's helper threads, started with the first large scan and kept for the process: a warm
// search at 100,000 pictures takes a few milliseconds, of which starting seven threads afresh took
// a good part. Any number of scans may share them: each hands out its slices one at a time to
// whichever of its own thread and the helpers is free, so a helper busy with another scan, or one
// the machine is slow to run, delays no slice for long, and the caller's thread alone would
// finish the scan. The helpers sleep as soon as no slice is left: kept spinning (with a pause)
// for the next scan of the same search, on the loaded test machine they joined it later than they
// did from their sleep, and spinning with a yield instead gained nothing. All are woken at once:
// waking only a few for a small scan, one notify_one each, sometimes held the caller in the
// condition variable for a millisecond, and the fewer threads read the floats no faster each.
class ScanHelpers {
 public:
  static ScanHelpers& instance() {
    // Never destroyed: a helper still waiting at the exit is ended with the process.
    static ScanHelpers* helpers = new ScanHelpers;
    return *helpers;
  }

  std::size_t count() const { return threads_.size(); }

  // Runs run(0) … run(slices − 1), each once, on the caller's thread and up to `helpers` helpers;
  // returns when all are done. run() does not throw.
  void run(std::size_t slices, std::size_t helpers, const std::function<void(std::size_t)>& run) {
    auto batch = std::make_shared<Batch>();
    batch->slices = slices;
    batch->run = &run;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t h = 0; h < std::min(helpers, threads_.size()); ++h) queue_.push_back(batch);
    }
    wake_.notify_all();
    work(*batch);
    const auto done = [&] { return batch->done.load() == batch->slices; };
    const auto until = std::chrono::steady_clock::now() + kWaitAwake;
    while (!done() && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64; ++i) _mm_pause();
    }
    if (done()) return;
    std::unique_lock lock(batch->mutex);
    batch->sleeping = true;
    batch->finished.wait(lock, done);
  }

 private:
  struct Batch {
    std::size_t slices = 0;
    const std::function<void(std::size_t)>* run = nullptr;  // valid while a slice is unclaimed or running
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    bool sleeping = false;  // the caller waits on `finished` (under `mutex`)
  };

  ScanHelpers() {
    const std::size_t n = std::min<std::size_t>(kMaxParts, std::max(1u, std::thread::hardware_concurrency())) - 1;
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
  }

  static void work(Batch& batch) {
    for (std::size_t slice; (slice = batch.next.fetch_add(1)) < batch.slices;) {
      (*batch.run)(slice);
      // Only the last slice takes the lock, and only to wake a caller that sleeps: no slice waits
      // for another that may be put off its core holding it.
      if (batch.done.fetch_add(1) + 1 == batch.slices) {
        std::lock_guard lock(batch.mutex);
        if (batch.sleeping) batch.finished.notify_all();
      }
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      work(*batch);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  std::vector<std::thread> threads_;
};

// Runs `part(from, to)` over [0, count) in slices of at least `per_part` items (four per thread
// at the most), on the caller's thread and the scan's helpers: a large scan is bound by memory
// bandwidth, which one core does not exhaust, and each slice writes only its own outputs, so the
// split changes no result. A slice's failure (a file that cannot be read) is rethrown on the
// caller's thread. `part` gets the slice's number as its third argument.
template <typename Part>
void split_slices(std::size_t count, std::size_t per_part, std::size_t slices_wanted, const Part& part) {
  const std::size_t slices = std::max<std::size_t>(1, std::min(slices_wanted, (count + per_part - 1) / per_part));
  const std::size_t per = (count + slices - 1) / std::max<std::size_t>(1, slices);
  if (slices <= 1) return part(0, count, 0);
  std::vector<std::exception_ptr> failed(slices);
  const std::function<void(std::size_t)> run = [&](std::size_t s) {
    try {
      const std::size_t from = std::min(count, s * per), to = std::min(count, from + per);
      part(from, to, s);
    } catch (...) {
      failed[s] = std::current_exception();
    }
  };
  auto& helpers = ScanHelpers::instance();
  helpers.run(slices, std::min(slices - 1, helpers.count()), run);
  for (const auto& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

std::size_t scan_slices() { return 4 * (ScanHelpers::instance().count() + 1); }

template <typename Part>
void split(std::size_t count, std::size_t per_part, const Part& part) {
  split_slices(count, per_part, scan_slices(),
               [&](std::size_t from, std::size_t to, std::size_t) { part(from, to); });
}

}  // namespace

std::int64_t packed_half_dot_for_tests(const std::int16_t* query, const std::uint8_t* packed, bool portable) {
  return portable ? half_dot_sse(query, packed) : half_dot(query, packed);
}

std::int64_t packed_whole_dot_for_tests(const std::int16_t* query, const std::uint8_t* coarse,
                                        const std::uint8_t* fine, bool portable) {
  CompactQuery q;
  q.codes.assign(query, query + kDimensions);
  q.whole_order = whole_order(q.codes);
  return portable ? whole_dot_sse(q, coarse, fine) : whole_dot(q, coarse, fine);
}

std::vector<std::uint8_t> pack_halves_for_tests(const std::vector<std::uint8_t>& halves) {
  std::vector<std::uint8_t> packed(kPackedBytes);
  pack_halves(halves.data(), packed.data());
  return packed;
}

void coarse_bounds(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                   std::size_t count, double* lower, double* upper, std::int32_t* coarse_dots) {
  split(count, 16384, [&](std::size_t from, std::size_t to) {
    coarse_serial(query, vectors, positions + from, to - from, lower + from, upper + from,
                  coarse_dots ? coarse_dots + from : nullptr);
  });
}

void distance_bounds(const CompactQuery& query, const VectorBlocks& vectors, const std::uint32_t* positions,
                     std::size_t count, double* lower, double* upper, const std::int32_t* coarse_dots) {
  split(count, 16384, [&](std::size_t from, std::size_t to) {
    fine_serial(query, vectors, positions + from, to - from, lower + from, upper + from,
                coarse_dots ? coarse_dots + from : nullptr);
  });
}

VectorBlocks gather_codes(const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count) {
  VectorBlocks out;
  out.count = count;
  out.file = vectors.file;
  if (count == 0) return out;
  // One region for all the codes, the coarse halves first, in huge pages where the kernel gives
  // them: gathered into vectors of their own, 40,000 pictures' codes took 40–50 ms in the
  // application, most of it the page faults and the zeroing of 47 MB.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t half = count * kPackedBytes;
  const std::size_t bytes = (2 * half + kHugePage - 1) / kHugePage * kHugePage;
  std::shared_ptr<std::uint8_t> region(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, bytes)), std::free);
  if (!region) throw std::bad_alloc();
  (void)::madvise(region.get(), bytes, MADV_HUGEPAGE);
  out.blocks.resize((count + kBlockVectors - 1) / kBlockVectors);
  split(out.blocks.size(), 1, [&](std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> buffer;
    for (std::size_t b = from; b < to; ++b) {
      auto block = std::make_shared<CodeBlock>();
      const std::size_t first = b * kBlockVectors, n = std::min(kBlockVectors, count - first);
      std::uint8_t* coarse = region.get() + first * kPackedBytes;
      std::uint8_t* fine = coarse + half;
      block->meta.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t p = positions[first + k];
        const CodeBlock& source = *vectors.blocks[p / kBlockVectors];
        const std::size_t in_block = p % kBlockVectors;
        std::memcpy(coarse + k * kPackedBytes, vectors.coarse(p), kPackedBytes);
        std::memcpy(fine + k * kPackedBytes, source.fine_data(in_block, 1, buffer), kPackedBytes);
        block->meta[k] = source.meta[in_block];
      }
      block->coarse_mapped = coarse;
      block->map = region;
      block->fine_mapped = fine;
      block->fine_map = region;
      out.blocks[b] = std::move(block);
    }
  });
  return out;
}

std::vector<std::uint32_t> nearest_reach(const CompactQuery& query, const VectorBlocks& vectors,
                                         const std::uint32_t* positions, std::size_t count, std::uint64_t nearest,
                                         DistancePasses passes, double cutoff, std::vector<double>* lowers) {
  if (lowers) lowers->clear();
  if (count == 0 || nearest == 0) return {};
  const std::size_t slices = scan_slices();
  std::vector<NearestKept> parts(slices);
  SharedBound shared(nearest, count);
  split_slices(count, 256, slices, [&](std::size_t from, std::size_t to, std::size_t slice) {
    nearest_serial(query, vectors, positions, from, to, passes, cutoff, shared, parts[slice]);
  });
  for (const auto& part : parts) {
    if (!part.late.empty()) shared.offer(part.late, true);
  }
  // The `nearest`-th smallest upper bound of those that pass, over the whole scan: an upper bound
  // left out was no smaller than the bound then, which never rose.
  const double reach = shared.bound();
  std::vector<std::uint32_t> out;
  for (const auto& part : parts) {
    for (const auto& [n, lower] : part.kept) {
      if (lower <= reach && passes(lower, cutoff)) {
        out.push_back(n);
        if (lowers) lowers->push_back(lower);
      }
    }
  }
  return out;
}

namespace {

// out[k] = the distance of the query to the vector whose floats are at rows[k], k < count: four
// vectors per step, one per SSE lane, each lane adding its squares in component order exactly as
// l2_distance does.
void exact_rows(const float* query, const float* rows, std::size_t count, float* out) {
  std::size_t n = 0;
  for (; n + 4 <= count; n += 4) {
    const float* r0 = rows + n * kDimensions;
    const float* r1 = r0 + kDimensions;
    const float* r2 = r1 + kDimensions;
    const float* r3 = r2 + kDimensions;
    __m128 acc = _mm_setzero_ps();
    for (std::size_t i = 0; i < kDimensions; i += 4) {
      __m128 c0 = _mm_loadu_ps(r0 + i), c1 = _mm_loadu_ps(r1 + i), c2 = _mm_loadu_ps(r2 + i),
             c3 = _mm_loadu_ps(r3 + i);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c_k now holds component i+k of the four vectors
      const __m128 q = _mm_loadu_ps(query + i);
      __m128 d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0x00), c0);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0x55), c1);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0xAA), c2);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
      d = _mm_sub_ps(_mm_shuffle_ps(q, q, 0xFF), c3);
      acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
    }
    alignas(16) float sums[4];
    _mm_store_ps(sums, acc);
    for (int l = 0; l < 4; ++l) out[n + l] = std::sqrt(sums[l]);
  }
  for (; n < count; ++n) out[n] = l2_distance(query, rows + n * kDimensions);
}

constexpr std::size_t kGroup = 16;

// The floats of a group, kept per thread (74 KB), where each slice took and zeroed its own.
std::vector<float>& group_rows() {
  thread_local std::vector<float> rows(kGroup * kDimensions);
  return rows;
}

// A group of vectors at a time: the floats the kernel's cache holds are read at once, and only
// the others are asked of the disk, all of the group's together, before they are read; a hint for
// floats already in memory cost a system call of its own for nothing. A vector for which
// `skip(k)` answers true as its group is read is not read: out[k] is NaN.
template <typename Skip>
void exact_serial(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions, std::size_t count,
                  float* out, const Skip& skip) {
  std::vector<float>& rows = group_rows();
  std::size_t read[kGroup], missing[kGroup];
  float distances[kGroup];
  const FloatFile& file = *vectors.file;
  const auto slot = [&](std::size_t k) { return vectors.meta(positions[k]).slot; };
  for (std::size_t from = 0; from < count; from += kGroup) {
    const std::size_t group = std::min(kGroup, count - from);
    std::size_t reads = 0, misses = 0;
    for (std::size_t k = from; k < from + group; ++k) {
      if (skip(k)) {
        out[k] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      if (!file.read_cached(slot(k), rows.data() + reads * kDimensions)) missing[misses++] = reads;
      read[reads++] = k;
    }
    for (std::size_t i = 0; i < misses; ++i) file.will_read(slot(read[missing[i]]));
    for (std::size_t i = 0; i < misses; ++i) file.read(slot(read[missing[i]]), rows.data() + missing[i] * kDimensions);
    exact_rows(query, rows.data(), reads, distances);
    for (std::size_t i = 0; i < reads; ++i) out[read[i]] = distances[i];
  }
}

}  // namespace

void exact_distances(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions,
                     std::size_t count, float* out) {
  // Each vector's floats are a read of their own from the file, which may wait on the disk: small
  // slices spread the reads over every thread, so a few hundred take no longer than a few dozen.
  split(count, 8, [&](std::size_t from, std::size_t to) {
    exact_serial(query, vectors, positions + from, to - from, out + from, [](std::size_t) { return false; });
  });
}

void nearest_exact(const float* query, const VectorBlocks& vectors, const std::uint32_t* positions,
                   const double* lowers, std::size_t count, std::uint64_t nearest, DistancePasses passes,
                   double cutoff, float* out) {
  if (nearest == 0) {
    std::fill(out, out + count, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  if (count == 0) return;
  // The `nearest` smallest passing distances computed so far, in any slice: a vector whose lower
  // bound lies beyond the largest of them is beaten by that many, and its floats are not read. The
  // slices take the vectors in their order, so the bound is set by the first few and the rest are
  // read only as far as they can still beat it.
  SharedBound settled(nearest, count);
  split(count, 8, [&](std::size_t from, std::size_t to) {
    exact_serial(query, vectors, positions + from, to - from, out + from,
                 [&](std::size_t k) { return lowers[from + k] > settled.bound(); });
    std::vector<double> found;
    for (std::size_t k = from; k < to; ++k) {
      if (const double d = out[k]; !std::isnan(d) && passes(d, cutoff)) found.push_back(d);
    }
    if (!found.empty()) settled.offer(found, true);
  });
}

}  // namespace kestrova::search::vector_index
