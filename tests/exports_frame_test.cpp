/*
 * Checks the buffer contract of several C exports: the version copy, the standardize stub and the
 * reserved operations that answer fixed error JSON. Each output buffer is prefilled with '#' so
 * the tests can see exactly which bytes a call wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brenvolquist_nucore.h"

namespace {

TEST(Version, WritesTextAndNul) {
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  // The version text is 25 bytes plus a NUL, so a capacity of 25 returns 0 and writes nothing.
  EXPECT_EQ(bq_nucore_version(buf, 25), 0);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(bq_nucore_version(nullptr, 26), 0);
  EXPECT_EQ(bq_nucore_version(buf, 26), 1);
  EXPECT_EQ(std::string(buf), "brenvolquist_nucore/0.1.0");
  EXPECT_EQ(buf[25], '\0');
  EXPECT_EQ(buf[26], '#');
}

TEST(Placeholders, StandardizeAnswersEmptyObject) {
  char buf[4] = {'#', '#', '#', '#'};
  // Null output and a capacity below the two bytes of "{}" both give -2.
  EXPECT_EQ(bq_standardize_json_v1(nullptr, 0, nullptr, 0), -2);
  EXPECT_EQ(bq_standardize_json_v1("x", 1, buf, 1), -2);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(bq_standardize_json_v1(nullptr, 0, buf, 4), 2);
  // The input is ignored, and "{}" is written without a NUL.
  EXPECT_EQ(std::string(buf, 4), "{}##");
}

TEST(Placeholders, ReservedOperationsNameThemselves) {
  using Fn = int32_t (*)(const char *, size_t, char *, size_t) noexcept;
  const std::pair<Fn, const char *> ops[] = {
      {bq_handshake_negotiate_v1, "bq_handshake_negotiate_v1"},
      {bq_node_dispatch_json_v1, "bq_node_dispatch_json_v1"},
      {bq_node_ensure_id_json_v1, "bq_node_ensure_id_json_v1"},
      {bq_node_transmit_json_v1, "bq_node_transmit_json_v1"},
      {bq_transporter_listen_v1, "bq_transporter_listen_v1"},
      {bq_transporter_send_v1, "bq_transporter_send_v1"},
  };
  // Each length is the name plus the 39 fixed bytes around it, e.g. 25 + 39 = 64 for
  // bq_handshake_negotiate_v1.
  const size_t lengths[] = {64, 63, 64, 63, 63, 61};
  for (size_t i = 0; i < 6; ++i) {
    const auto [fn, name] = ops[i];
    const std::string text =
        std::string(R"({"ok":false,"error":")") + name + R"(_not_implemented"})";
    ASSERT_EQ(text.size(), lengths[i]);
    const int32_t n = static_cast<int32_t>(text.size());
    char buf[80];
    std::memset(buf, '#', sizeof buf);
    // One byte short, or a null output, returns the negated size needed and leaves the buffer
    // untouched.
    EXPECT_EQ(fn(nullptr, 0, buf, text.size() - 1), -n) << name;
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(fn(nullptr, 0, nullptr, 100), -n);
    EXPECT_EQ(fn("ignored", 7, buf, text.size()), n);
    EXPECT_EQ(std::string(buf, text.size()), text);
    EXPECT_EQ(buf[text.size()], '#');  // no NUL
  }
}

}  // namespace
