// The embedded administration page: the bytes compiled in are the source file's, and the page
// asks the browser for nothing beyond its own origin's API.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "portal/page.h"

namespace zolt::portal {
namespace {

std::string source_page() {
  std::ifstream in(ZOLT_TEST_SOURCE_DIR "/../src/portal/admin_page.html", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PortalPageTest, EmbeddedBytesAreTheSourceFile) {
  const std::string source = source_page();
  ASSERT_GT(source.size(), 10000u);
  // Byte for byte: multi-byte characters intact, nothing appended (no terminating zero).
  EXPECT_EQ(admin_page_html().size(), source.size());
  EXPECT_TRUE(admin_page_html() == source) << "the embedded page is not admin_page.html";
  EXPECT_EQ(admin_page_html().back(), '\n');
}

TEST(PortalPageTest, LoadsNoOutsideResource) {
  const std::string page(admin_page_html());
  // The one link is the icon, inline as a data: address (whose SVG names its namespace).
  for (const char* pattern :
       {R"(<script[^>]*\ssrc=)", R"(<link\b(?![^>]*\shref="data:))", R"(<img\b)", R"(<iframe\b)",
        R"(@import)", R"(\burl\()", R"(https?://(?!www\.w3\.org/2000/svg'))", R"(@font-face)"}) {
    EXPECT_FALSE(std::regex_search(page, std::regex(pattern, std::regex::icase))) << pattern;
  }
}

}  // namespace
}  // namespace zolt::portal
