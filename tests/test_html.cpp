// The HTML escaper of the status page and the server's pages.
#include <gtest/gtest.h>

#include "lib/html.h"

namespace {

// The table's last row shows that escaping is not idempotent: text that already holds an entity
// has its ampersand escaped again, so a caller must escape a text exactly once.
TEST(HtmlEscape, MarkupCharactersBecomeEntitiesAndTheRestStays) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain text, UTF-8 \xc3\xa9", "plain text, UTF-8 \xc3\xa9"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a=\"1\" & b", "a=&quot;1&quot; &amp; b"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(VarnHtmlEscape(c.text), c.escaped) << c.text;
  // A null pointer gives an empty string.
  EXPECT_EQ(VarnHtmlEscape(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(VarnHtmlEscape(std::string("x<y")), "x&lt;y");
}

}  // namespace
