#include "media/decode_budget.h"

#include <condition_variable>
#include <mutex>

namespace kestrova::decode_budget {

namespace {

struct Budget {
  std::mutex mutex;
  std::condition_variable freed;
  uint64_t taken = 0;
  // Tickets serve waiters in order of arrival: a large picture is not passed for ever by small ones.
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
};

Budget& budget() {
  static Budget b;
  return b;
}

thread_local DecodeScope* t_scope = nullptr;

// The bytes this thread's reservations hold, shared with them so that a reservation released on
// another thread still counts down the thread that made it.
const std::shared_ptr<std::atomic<uint64_t>>& held_by_this_thread() {
  thread_local const auto held = std::make_shared<std::atomic<uint64_t>>(0);
  return held;
}

}  // namespace

Reservation::Reservation(uint64_t bytes, std::shared_ptr<std::atomic<uint64_t>> holder)
    : bytes_(bytes), holder_(std::move(holder)) {
  *holder_ += bytes;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    holder_ = std::move(other.holder_);
    other.bytes_ = 0;
  }
  return *this;
}

bool Reservation::try_grow(uint64_t more) {
  if (more == 0) return true;
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  // Waiters come first: taking room they are waiting for would pass them.
  if (b.serving != b.next_ticket || b.taken > kBudgetBytes || more > kBudgetBytes - b.taken) return false;
  b.taken += more;
  bytes_ += more;
  if (holder_) *holder_ += more;
  return true;
}

void Reservation::shrink_to(uint64_t keep) {
  if (bytes_ <= keep) return;
  Budget& b = budget();
  {
    std::lock_guard lock(b.mutex);
    b.taken -= bytes_ - keep;
  }
  if (holder_) *holder_ -= bytes_ - keep;
  bytes_ = keep;
  b.freed.notify_all();
}

std::optional<Reservation> reserve(uint64_t bytes) {
  if (bytes > kBudgetBytes) return std::nullopt;
  Budget& b = budget();
  std::unique_lock lock(b.mutex);
  if (held_by_this_thread()->load() > 0) {
    b.taken += bytes;
    return Reservation(bytes, held_by_this_thread());
  }
  const uint64_t ticket = b.next_ticket++;
  b.freed.wait(lock, [&] { return b.serving == ticket && b.taken <= kBudgetBytes && bytes <= kBudgetBytes - b.taken; });
  b.taken += bytes;
  ++b.serving;
  lock.unlock();
  b.freed.notify_all();  // the next ticket may fit too
  return Reservation(bytes, held_by_this_thread());
}

uint64_t bytes_taken() {
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  return b.taken;
}

DecodeScope::DecodeScope(Reservation& reservation, uint64_t in_use)
    : reservation_(reservation), in_use_(in_use), previous_(t_scope) {
  t_scope = this;
}

DecodeScope::~DecodeScope() { t_scope = previous_; }

Allowance::Allowance(uint64_t bytes) : bytes_(bytes), scope_(t_scope) {
  if (bytes > kBudgetBytes) {
    never_fits_ = true;
    return;
  }
  if (scope_ == nullptr) {
    own_ = reserve(bytes);
    granted_ = own_.has_value();
    return;
  }
  Reservation& r = scope_->reservation_;
  const uint64_t spare = r.bytes() > scope_->in_use_ ? r.bytes() - scope_->in_use_ : 0;
  if (bytes <= spare || r.try_grow(bytes - spare)) {
    scope_->in_use_ += bytes;
    granted_ = true;
    return;
  }
  if (bytes > scope_->busy_need_) scope_->busy_need_ = bytes;
}

Allowance::~Allowance() {
  if (granted_ && scope_ != nullptr) scope_->in_use_ -= bytes_;
}

}  // namespace kestrova::decode_budget
