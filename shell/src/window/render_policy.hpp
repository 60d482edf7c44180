#pragma once
// How the web views draw, and what the program itself loads for it. On a display without a GPU (a virtual X
// server, a remote session) WebKit's user-interface side still brings up EGL to learn which buffers the
// GPU could share with it; there that means Mesa's software driver with libLLVM, some 50 MB resident in
// the program, for buffers it can never share. Without a GPU the program's own EGL is therefore kept empty,
// and the web views draw without compositing: composited, every frame of any page went through llvmpipe on
// the processor (some 15 ms of it a frame on two cores), so that an edit of a large workflow's canvas
// missed its frame by half again. The web processes keep their EGL for what still asks for it. The user can
// force either way.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velkor::shell::window {

inline constexpr const char* kHardwareAccelerationEnv = "VELKOR_HARDWARE_ACCELERATION";

enum class Rendering {
  // A GPU render node, or the user's "always": nothing is changed.
  Gpu,
  // No GPU: the program's EGL stays empty, and the web views do not composite.
  NoGpu,
  // The user's "never": as NoGpu, on any machine.
  Software,
};

// `forced` is the variable's raw value: "always" / "1" / "on" / "yes" and "never" / "0" / "off" / "no"
// (any case, surrounding white space ignored) decide; anything else, or none, leaves it to the machine.
Rendering choose_rendering(std::optional<std::string_view> forced, bool has_render_node);

// A DRM render node (renderD*) in `dri_dir`.
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// The choice for this process, from the environment and /dev/dri.
Rendering rendering_for_process();

// Prepares the environment before GTK starts and before any other thread exists (it calls setenv):
// without a GPU, GDK is told not to bring up OpenGL for its visuals and the program's EGL finds no driver.
// Values the user set are kept.
void prepare_rendering_environment(Rendering rendering);

// Takes the EGL setting back out of the environment, so the web processes (which need EGL) and every other
// child start with the user's own. Call it once the user-interface side has asked EGL, that is once a web
// view is realized, and before any page loads (loading starts the web process). Later calls do nothing.
void restore_child_environment();

}  // namespace velkor::shell::window
