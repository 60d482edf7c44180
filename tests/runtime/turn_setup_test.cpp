// What a leader turn's set-up and the mode's card leave behind: attached BMP captures recorded as PNG,
// and the current custom agent id kept on the services the runtime was given.

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "session/media.hpp"

namespace velkor::runtime::testing {
namespace {

// Writes the low byte first, since BMP header fields are little-endian: 24 becomes the bytes 18
// 00. put_u32 relies on this and sends its low half first.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// A 2×1 24-bit BMP, the format screen captures arrive in.
std::string bmp_data_url() {
  std::string bmp = "BM";
  // The file size is the 14-byte file header, the 40-byte info header and one pixel row. Two
  // pixels of three bytes are 6 bytes, padded to the next multiple of four, 8.
  put_u32(bmp, 54 + 8);
  put_u32(bmp, 0);
  put_u32(bmp, 54);
  put_u32(bmp, 40);
  put_u32(bmp, 2);
  put_u32(bmp, 1);
  put_u16(bmp, 1);
  put_u16(bmp, 24);
  for (std::uint32_t v : {0u, 8u, 2835u, 2835u, 0u, 0u}) put_u32(bmp, v);
  // The length has to be given: the literal holds zero bytes, and without it the string would end
  // after the first byte.
  bmp += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00", 8);  // blue, green, row padding
  return "data:image/bmp;base64," + session::encode_base64(bmp);
}

std::vector<std::string> recorded_images(const session::Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.messages) {
    for (const auto& b : m.content) {
      if (const auto* image = b.get_if<session::ContentBlock::Image>()) out.push_back(image->url);
    }
  }
  return out;
}

TEST_F(RuntimeTest, AttachedBmpCapturesAreRecordedAsPngAndOthersAsGiven) {
  push(text_answer("看到了"));
  auto rt = build();
  // Valid base64 for three zero bytes, so what fails is reading them as an image, not the base64
  // step.
  const std::string broken = "data:image/bmp;base64,AAAA";
  const std::string jpeg = "data:image/jpeg;base64,/9j/";

  ASSERT_TRUE(rt->run("看图", std::vector<std::string>{bmp_data_url(), broken, jpeg}, cancel.begin_run()).has_value());

  // Images are collected in message and block order, so the indexes below follow the order of
  // attachment.
  const auto images = recorded_images(rt->session());
  ASSERT_EQ(images.size(), 3u);
  EXPECT_TRUE(images[0].starts_with("data:image/png;base64,")) << images[0];
  EXPECT_EQ(images[1], broken) << "an undecodable BMP goes in as it came";
  EXPECT_EQ(images[2], jpeg);
  const auto received = emitter->of<ev::UserMessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].images.at(0), bmp_data_url()) << "the window is told what the user attached";
}

TEST_F(RuntimeTest, TheCardOfTheCustomModeIsTheCurrentCustomAgentUntilTheModeIsLeft) {
  auto cell = std::make_shared<Locked<std::optional<std::string>>>();
  RuntimeServices services;
  services.current_custom_agent = cell;
  auto rt = build(std::move(services));
  auto prompts = std::make_shared<agent::PromptServices>();
  prompts->active_custom_agent = [] { return agent::CustomAgentCard{.id = "writer", .l2_prompt = std::nullopt, .knowledge = {}, .tools = {}}; };
  rt->agent().prompt_services = prompts;

  rt->set_mode(Mode::Custom);
  EXPECT_EQ(*cell->lock(), "writer");
  rt->set_mode(Mode::Workflow);
  EXPECT_EQ(*cell->lock(), std::nullopt);

  rt->set_mode(Mode::Custom);
  // Poisoned while the id is still set: leaving the custom mode would otherwise clear the cell, as
  // the switch to Workflow did above.
  cell->lock().poison();
  rt->set_mode(Mode::Leader);
  EXPECT_EQ(*cell->lock(), "writer") << "a poisoned cell keeps the id it had";
}

}  // namespace
}  // namespace velkor::runtime::testing
