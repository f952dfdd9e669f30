#include "runtime/net/url.hpp"

#include <gtest/gtest.h>

#include "runtime/net/client.hpp"

namespace zorvane::runtime::net {
namespace {

TEST(FormUrlencode, EncodesEverythingButTheUnreservedFormCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"a+b/c=d&e", "a%2Bb%2Fc%3Dd%26e"},
      {"~!'()", "%7E%21%27%28%29"},
      {"é", "%C3%A9"},
      {"%", "%25"},
      {std::string("\0x", 2), "%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

TEST(FormQuery, JoinsEncodedPairsInTheirOrder) {
  EXPECT_EQ(form_query({{"a b", "x*-._~!'()"}, {"j", "日"}}),
            "a+b=x*-._%7E%21%27%28%29&j=%E6%97%A5");
  EXPECT_EQ(form_query({{"role", "agent"}, {"empty", ""}, {"", "v"}}), "role=agent&empty=&=v");
  EXPECT_EQ(form_query({}), "");
}

TEST(AppendQuery, AddsParametersAfterAnyExistingQuery) {
  const std::vector<std::pair<std::string, std::string>> params = {{"k", "a b+"}, {"x/y", "1"}};
  const struct {
    std::string url, out;
  } cases[] = {
      {"http://h/p", "http://h/p?k=a+b%2B&x%2Fy=1"},
      {"http://h/p?q=1", "http://h/p?q=1&k=a+b%2B&x%2Fy=1"},
      {"http://h/p?q=1&", "http://h/p?q=1&k=a+b%2B&x%2Fy=1"},
      {"https://h:8443/?", "https://h:8443/?k=a+b%2B&x%2Fy=1"},
      {"http://h/p#frag", "http://h/p?k=a+b%2B&x%2Fy=1#frag"},
  };
  for (const auto& c : cases) {
    auto out = append_query(c.url, params);
    ASSERT_TRUE(out) << c.url << ": " << out.error().message();
    EXPECT_EQ(*out, c.out) << c.url;
  }
  auto same = append_query("http://h/p?q=%20", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "http://h/p?q=%20");
  EXPECT_FALSE(append_query("no scheme here", params));
}

TEST(RedactUrl, DropsCredentialsAndQuery) {
  EXPECT_EQ(redact_url("https://user:secret@host:1/a/b?token=secret#f"), "https://host:1/a/b");
  EXPECT_EQ(redact_url("http://host/p"), "http://host/p");
  EXPECT_EQ(redact_url("http://[::1"), "<invalid URL>");
}

TEST(Status, DescribesCodeWithItsStandardReasonPhrase) {
  const struct {
    unsigned code;
    std::string text;
    bool success;
  } cases[] = {
      {200, "200 OK", true},
      {204, "204 No Content", true},
      {299, "299", true},
      {199, "199", false},
      {301, "301 Moved Permanently", false},
      {401, "401 Unauthorized", false},
      {404, "404 Not Found", false},
      {429, "429 Too Many Requests", false},
      {500, "500 Internal Server Error", false},
      {503, "503 Service Unavailable", false},
      {799, "799", false},
  };
  for (const auto& c : cases) {
    const Status status{c.code};
    EXPECT_EQ(status.describe(), c.text);
    EXPECT_EQ(status.success(), c.success) << c.code;
  }
}

}  // namespace
}  // namespace zorvane::runtime::net
