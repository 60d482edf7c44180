#pragma once
// An 8-bit RGBA picture and the few operations captures and the perception engines need: triangle- and
// Lanczos-filter resampling, cropping and drawing one picture over another.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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

// An allocator whose new elements are left as they are unless a value is given: a capture writes every byte
// of its 8 MB at once, and zeroing them first cost as much as a third of the capture. A byte allocator may
// carry a loan, which its first allocation that fits takes in place of heap memory. A copy of a container
// allocates its own memory (the loan stays with the original); a moved or swapped container takes its loan
// along with its memory.
template <typename T>
struct UnfilledAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  UnfilledAllocator() = default;
  explicit UnfilledAllocator(std::shared_ptr<PixelLoan> loan) noexcept : loan_(std::move(loan)) {}
  // A rebound allocator holds no loan: it is memory for bytes.
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if constexpr (sizeof(T) == 1) {
      if (loan_) {
        if (std::uint8_t* p = loan_->take(n)) return reinterpret_cast<T*>(p);
      }
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (loan_ && loan_->give_back(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  UnfilledAllocator select_on_container_copy_construction() const { return {}; }

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const UnfilledAllocator<U>& o) const noexcept {
    return loan_ == o.loan_;
  }

 private:
  template <typename U>
  friend struct UnfilledAllocator;
  std::shared_ptr<PixelLoan> loan_;
};

// Pixels as R, G, B, A bytes, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>> pixels;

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
    out.pixels = decltype(pixels)(UnfilledAllocator<std::uint8_t>(std::move(loan)));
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
