#pragma once
// The text caret of the pages comes to rest as GTK's own fields' does. GTK stops blinking a caret
// gtk-cursor-blink-timeout seconds (10 by default) after the last key press and leaves it shown; WebKitGTK
// hands gtk-cursor-blink and gtk-cursor-blink-time to its web processes but not the timeout, so a focused
// field of a page (the composer, which keeps the focus after a conversation) blinks for good, and each
// blink has the web process paint and the window present a frame: about 1 % of a core while nothing
// happens. Setting gtk-cursor-blink to false is no way out: this WebKit then redraws the caret at every
// frame.
//
// So once the input has been still for the timeout, the program sets the blink time to its longest (the
// caret keeps its present phase for weeks) and takes the user's value back at the next key or button
// press, before the view hands that on: the caret blinks again from where that input moves it (one that
// leaves it where it was, a modifier key say, leaves it shown until it moves). WebKit's caret is shown for
// half a blink time and hidden for the other half from each time it moves or its field takes the focus,
// which follow the input: the rest begins a quarter of a blink time into a shown phase, so the caret stays
// shown.

#include <chrono>
#include <functional>
#include <memory>

namespace velkor::shell::window {

// When the caret comes to rest after the last input: the first moment past `timeout` a quarter of a blink
// into a shown phase.
std::chrono::milliseconds caret_rest_delay(std::chrono::milliseconds timeout, std::chrono::milliseconds blink_time);

// The rest's clock on the default GLib context. `rest` runs once the input has been still for the delay,
// `wake` at the first input after it; both on the loop's thread. Input is told through `input`.
class CaretRest {
 public:
  CaretRest(std::chrono::milliseconds timeout, std::chrono::milliseconds blink_time, std::function<void()> rest,
            std::function<void()> wake);
  ~CaretRest();
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;

  void input();
  bool resting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::shell::window
