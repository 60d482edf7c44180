#include "office/xlsx_writer_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_env.hpp"
#include "utils/module_loader.hpp"

namespace velkor::office {
namespace {

// The workbook module this build made writes a workbook and answers a sheet name the format refuses with
// a value (the loader's refusals are the image module's test, what the workbook holds the spreadsheet
// tests'), and the program's own search finds the module the saves use.
TEST(XlsxWriterEngine, TheModuleOfThisBuildWritesAWorkbook) {
  const auto opened = open_module<XlsxWriterEngine>(VELKOR_BUILT_XLSX_WRITER_ENGINE, kXlsxWriterModule);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const XlsxWriterEngine& engine = **opened;
  EXPECT_EQ(engine.version, kXlsxWriterEngineVersion);

  velkor::testing::TempDir dir;
  const auto path = dir / "out.xlsx";
  ASSERT_TRUE(engine.write(path, "a,b\n1,2", "Sheet1"));
  EXPECT_GT(std::filesystem::file_size(path), 0U);
  const auto refused = engine.write(dir / "bad.xlsx", "x", "bad/name");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::Tool);
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.xlsx"));

  ASSERT_TRUE(xlsx_writer_engine().has_value()) << xlsx_writer_engine().error();
  EXPECT_EQ(*xlsx_writer_engine(), &engine);
}

}  // namespace
}  // namespace velkor::office
