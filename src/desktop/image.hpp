#pragma once
// An 8-bit RGBA picture and the few operations captures and the perception engines need: triangle- and
// Lanczos-filter resampling, cropping and drawing one picture over another.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/desktop_error.hpp"

namespace velkor::desktop {

// An allocator whose new elements are left as they are unless a value is given: a capture writes every byte
// of its 8 MB at once, and zeroing them first cost as much as a third of the capture.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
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
