#include "engine/format_bytes.hpp"

#include <gtest/gtest.h>

namespace orvelvpn::engine {
namespace {

TEST(FormatBytes, Table) {
  const double tib = 1024.0 * 1024 * 1024 * 1024;
  struct Case {
    double count;
    const char* shown;
  } cases[] = {
      {0, "0 Б"},
      {-5, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1280, "1.2 КБ"},  // 1.25: tie goes to the even digit
      {1536, "1.5 КБ"},
      {1792, "1.8 КБ"},  // 1.75: tie goes to the even digit
      {1048575, "1024.0 КБ"},
      {1048576, "1.0 МБ"},
      {5 * tib, "5120.0 ГБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.count), c.shown) << c.count;
}

}  // namespace
}  // namespace orvelvpn::engine
