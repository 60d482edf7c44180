#pragma once
// An 8-bit RGBA picture and the few operations captures and the perception engines need: triangle- and
// Lanczos-filter resampling, cropping and drawing one picture over another.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

#include "desktop/desktop_error.hpp"

namespace velkor::desktop {

// Memory lent to one picture's pixels in place of a heap block: a capture's shared-memory segment, which the
// X server wrote the pixels into, so that they need not be copied out of it. Handed out once, to the first
// allocation it is big enough for, and given back (`returned`) when that allocation is freed, or when the
// loan ends unused.
class PixelLoan {
 public:
  PixelLoan(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  PixelLoan(const PixelLoan&) = delete;
  PixelLoan& operator=(const PixelLoan&) = delete;
  virtual ~PixelLoan() = default;

  // The lent memory for `n` bytes; nothing when it is smaller, or was handed out already.
  std::uint8_t* take(std::size_t n) noexcept {
    if (taken_ || n > size_) return nullptr;
    taken_ = true;
    return data_;
  }
  // Gives the memory back when `p` is the lent memory (true); false for any other block.
  bool give_back(const void* p) noexcept {
    if (!taken_ || done_ || p != data_) return false;
    finish();
    return true;
  }

 protected:
  // Called once, when the memory is free again (from the destructor of the most derived class too).
  virtual void returned() noexcept = 0;
  // For the most derived class's destructor: ends a loan never handed out. One still in use (a picture
  // leaked) is never given back.
  void end_unused() noexcept {
    if (!taken_ && !done_) finish();
  }

 private:
  void finish() noexcept {
    done_ = true;
    returned();
  }
  std::uint8_t* data_;
  std::size_t size_;
  bool taken_ = false;
  bool done_ = false;
};

// The bytes of one picture: a byte vector whose new bytes are left as they are unless a value is given (a
// capture writes every byte of its 8 MB at once, and zeroing them first cost as much as a third of the
// capture), taken, filled, copied and freed as whole blocks rather than byte by byte. It may carry a loan,
// which its first allocation that fits takes in place of heap memory. A copy allocates its own memory (the
// loan stays with the original); a moved or swapped buffer takes its loan along with its memory.
class PixelBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  PixelBytes() noexcept = default;
  explicit PixelBytes(std::shared_ptr<PixelLoan> loan) noexcept : loan_(std::move(loan)) {}
  PixelBytes(size_type n, std::uint8_t value) { assign(n, value); }
  PixelBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  PixelBytes(const PixelBytes& o) { assign(o.begin(), o.end()); }
  PixelBytes(PixelBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        loan_(std::move(o.loan_)) {}
  ~PixelBytes() { release(); }

  // A copy keeps this buffer's loan and memory where they fit.
  PixelBytes& operator=(const PixelBytes& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  // The memory held so far is freed (or given back) at once.
  PixelBytes& operator=(PixelBytes&& o) noexcept {
    PixelBytes(std::move(o)).swap(*this);
    return *this;
  }
  PixelBytes& operator=(std::initializer_list<std::uint8_t> bytes) {
    assign(bytes.begin(), bytes.end());
    return *this;
  }
  void swap(PixelBytes& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(loan_, o.loan_);
  }
  friend void swap(PixelBytes& a, PixelBytes& b) noexcept { a.swap(b); }

  template <std::forward_iterator It>
  void assign(It first, It last) {
    const auto n = static_cast<size_type>(std::distance(first, last));
    if (n > capacity_) reallocate(n, false);
    if constexpr (std::contiguous_iterator<It>) {
      if (n != 0) std::memmove(data_, std::to_address(first), n);
    } else {
      std::uint8_t* out = data_;
      for (; first != last; ++first) *out++ = static_cast<std::uint8_t>(*first);
    }
    size_ = n;
  }
  void assign(size_type n, std::uint8_t value) {
    if (n > capacity_) reallocate(n, false);
    if (n != 0) std::memset(data_, value, n);
    size_ = n;
  }
  void reserve(size_type n) {
    if (n > capacity_) reallocate(n, true);
  }
  // New bytes are left as they are.
  void resize(size_type n) {
    if (n > capacity_) reallocate(n > grown() ? n : grown(), true);
    size_ = n;
  }
  void push_back(std::uint8_t value) {
    if (size_ == capacity_) reallocate(grown(), true);
    data_[size_++] = value;
  }
  void pop_back() noexcept {
    check(size_ != 0);
    --size_;
  }
  void clear() noexcept { size_ = 0; }
  void shrink_to_fit() {
    if (capacity_ > size_) reallocate(size_, true);
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::uint8_t& operator[](size_type i) noexcept {
    check(i < size_);
    return data_[i];
  }
  const std::uint8_t& operator[](size_type i) const noexcept {
    check(i < size_);
    return data_[i];
  }

  friend bool operator==(const PixelBytes& a, const PixelBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  // A byte outside the buffer is a fault in the caller, stopped where the library's own checks are on.
  static void check([[maybe_unused]] bool in_range) noexcept {
#ifdef _GLIBCXX_ASSERTIONS
    if (!in_range) std::abort();
#endif
  }
  size_type grown() const noexcept { return size_ == 0 ? 1 : 2 * size_; }
  // Memory for `n` bytes in place of the present block, keeping what fits of its bytes when `keep`.
  void reallocate(size_type n, bool keep) {
    std::uint8_t* fresh = nullptr;
    if (n != 0) {
      if (loan_) fresh = loan_->take(n);
      if (fresh == nullptr) fresh = std::allocator<std::uint8_t>().allocate(n);
    }
    const size_type kept = !keep ? 0 : size_ < n ? size_ : n;
    if (kept != 0) std::memcpy(fresh, data_, kept);
    release();
    data_ = fresh;
    capacity_ = n;
    size_ = kept;
  }
  void release() noexcept {
    if (data_ == nullptr) return;
    if (!loan_ || !loan_->give_back(data_)) std::allocator<std::uint8_t>().deallocate(data_, capacity_);
    data_ = nullptr;
  }

  std::uint8_t* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
  std::shared_ptr<PixelLoan> loan_;
};

// Pixels as R, G, B, A bytes, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes pixels;

  RgbaImage() = default;
  // Transparent black.
  RgbaImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) {}
  // Pixels of unspecified value, for a caller that writes every one of them.
  static RgbaImage unfilled(std::uint32_t w, std::uint32_t h) {
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t{w} * h * 4);
    return out;
  }
  // The same in the memory of `loan` where it is big enough (its bytes as they are), else on the heap.
  static RgbaImage unfilled(std::uint32_t w, std::uint32_t h, std::shared_ptr<PixelLoan> loan) {
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels = PixelBytes(std::move(loan));
    out.pixels.reserve(std::size_t{w} * h * 4);
    out.pixels.resize(std::size_t{w} * h * 4);
    return out;
  }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t{y} * width + x) * 4; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * 4;
  }
  bool operator==(const RgbaImage&) const = default;
};

// The most pixels a capture canvas or a resampled capture may hold (256,000,000 bytes).
inline constexpr std::uint64_t kMaxCapturePixels = 64'000'000;

// Resamples with a triangle (linear) filter, widened by the reduction factor when shrinking, each output
// pixel a normalised weighted mean of the source pixels under the filter. Sizes must be non-zero.
RgbaImage resize_triangle(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

// Resamples with a Lanczos filter of three lobes (sinc windowed by sinc), widened when shrinking like the
// triangle filter. The intermediate pass is clamped to the byte range. Sizes must be non-zero.
RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

// The picture at the reported (logical) size: unchanged when it already has it, else resampled. A zero
// side or more than 64,000,000 pixels fails with "invalid logical capture dimensions".
DesktopResult<RgbaImage> logical_image(RgbaImage image, std::uint32_t width, std::uint32_t height);

// The part of `src` at (x, y) of size width × height, each clamped to the picture.
RgbaImage crop(const RgbaImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// Draws `src` over `dst` with its top-left corner at (x, y), source-over alpha compositing; what falls
// outside `dst` is dropped.
void overlay(RgbaImage& dst, const RgbaImage& src, std::int64_t x, std::int64_t y);

}  // namespace velkor::desktop
