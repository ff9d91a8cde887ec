// One budget of memory for all the pictures the process decodes at once. A file's bytes, a
// decoder's working memory, the picture it makes and the one copy its caller makes of it are
// reserved against this budget before they are allocated, so that however many files are read
// side by side (the scan's workers, thumbnails, embeddings, previews) their pictures together
// stay under it. Limits per buffer could not do that: four pictures each under one, decoded at
// once and copied once more, took gigabytes.
//
// Who waits: a decode that holds nothing of the budget waits, first come first served, until its
// whole need is free; a request larger than the whole budget is refused at once, as it could
// never fit. A thread that waits while holding part of the budget could wait for ever on another
// doing the same, so a holder never waits: a decoder that needs more than its decode reserved
// takes only what is free now and otherwise gives up its turn (DecodeScope::busy_need), and a
// thread that still holds a picture and reserves for another (a watermark decoded beside the
// picture it marks) is given its bytes at once, past the budget if need be.
//
// Thread use: reserve() and the Reservation methods may be called from any thread; a DecodeScope
// belongs to the thread that opened it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kestrova::decode_budget {

// 448 MiB: with what a decode cannot account for (the decoders' small tables, thread stacks, the
// allocator's slack) the process still grows by less than 512 MB while decoding. The largest
// picture it decodes whole is about 75 megapixels of RGB; a JPEG decoded at a reduced scale for a
// thumbnail or an embedding costs a fraction of that.
inline constexpr uint64_t kBudgetBytes = 448ull << 20;

// Bytes of the budget held until destroyed (or released); movable, not copyable.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept : bytes_(other.bytes_), holder_(std::move(other.holder_)) {
    other.bytes_ = 0;
  }
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  uint64_t bytes() const { return bytes_; }
  // Takes `more` bytes if they are free now, without waiting.
  bool try_grow(uint64_t more);
  // Gives back all but `keep` bytes (nothing when it holds no more than that).
  void shrink_to(uint64_t keep);
  void release() { shrink_to(0); }

 private:
  friend std::optional<Reservation> reserve(uint64_t bytes);
  Reservation(uint64_t bytes, std::shared_ptr<std::atomic<uint64_t>> holder);
  uint64_t bytes_ = 0;
  // What the thread that reserved these bytes holds in all, wherever they are released.
  std::shared_ptr<std::atomic<uint64_t>> holder_;
};

// Waits until `bytes` are free and takes them; nothing when they exceed the whole budget.
std::optional<Reservation> reserve(uint64_t bytes);

// Bytes of the budget held now, by every thread.
uint64_t bytes_taken();

// The decodes of one file on this thread draw from `reservation` while the scope is open:
// each decoder's Allowance takes its bytes from what the reservation has left beyond `in_use`
// (the caller's own, such as the file's bytes), growing it when the budget has room. The
// reservation must outlive the scope.
class DecodeScope {
 public:
  DecodeScope(Reservation& reservation, uint64_t in_use);
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;
  // The largest need a decoder of this scope could not be given without waiting; 0 when none.
  // The caller gives back everything, reserves this much more with waiting, and decodes again.
  uint64_t busy_need() const { return busy_need_; }
  Reservation& reservation() { return reservation_; }

 private:
  friend class Allowance;
  Reservation& reservation_;
  uint64_t in_use_ = 0;  // bytes of the reservation in use: the caller's and those lent to Allowances
  uint64_t busy_need_ = 0;
  DecodeScope* previous_ = nullptr;
};

// What one decoder asks for before it allocates its picture and working memory. Inside a
// DecodeScope it borrows from the scope (returned when destroyed); outside one it reserves bytes
// of its own, waiting, and holds them until destroyed.
class Allowance {
 public:
  explicit Allowance(uint64_t bytes);
  ~Allowance();
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;
  bool granted() const { return granted_; }
  // Refused because the need is larger than the whole budget: the picture can never be decoded.
  bool never_fits() const { return never_fits_; }

 private:
  uint64_t bytes_ = 0;
  bool granted_ = false;
  bool never_fits_ = false;
  DecodeScope* scope_ = nullptr;
  std::optional<Reservation> own_;
};

// The message of a decode refused for its size.
inline constexpr const char* kTooLargeMessage = "image exceeds the decoder's memory limit";
// The message of a decode that gave up its turn inside a DecodeScope (see busy_need).
inline constexpr const char* kBusyMessage = "decode budget taken by other pictures";

}  // namespace kestrova::decode_budget
