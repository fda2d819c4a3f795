// The tool's transport pieces that need no broker: the broker options, the
// topic of a device, and the receiver's ledger of messages written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "temp_dir.hpp"
#include "transport.hpp"

namespace nucore::tool {
namespace {

// The words are taken by value so the char pointers handed to parse_options point into strings
// that live until the call returns. Parsing the options and building the broker report into the
// same error.
std::optional<BrokerOptions> broker(std::vector<std::string> words, bool for_receive,
                                    std::string &error) {
  std::vector<char *> args;
  for (std::string &w : words) args.push_back(w.data());
  const auto options = parse_options(args, kTransportOptions, error);
  if (!options) return std::nullopt;
  return broker_from_options(*options, for_receive, error);
}

TEST(ToolTransport, ReadsTheBrokerUrl) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    bool tls;
  };
  // The default port is 1883 for mqtt and 8883 for mqtts. A trailing slash is accepted, an IPv6
  // address loses its brackets, and QoS defaults to 1.
  for (const Case &c : {Case{"mqtt://127.0.0.1", "127.0.0.1", 1883, false},
                        Case{"mqtt://broker.example:18831/", "broker.example", 18831, false},
                        Case{"mqtts://broker.example", "broker.example", 8883, true},
                        Case{"mqtt://[::1]:1884", "::1", 1884, false}}) {
    std::string error;
    const auto b = broker({"--mqtt", c.url, "--topic", "s/{aid}"}, false, error);
    ASSERT_TRUE(b) << c.url << ": " << error;
    EXPECT_EQ(b->host, c.host) << c.url;
    EXPECT_EQ(b->port, c.port) << c.url;
    EXPECT_EQ(b->tls, c.tls) << c.url;
    EXPECT_EQ(b->qos, 1);
  }
}

TEST(ToolTransport, RefusesWrongOptionsWithAReason) {
  struct Case {
    std::vector<std::string> words;
    bool for_receive;
    std::string says;
  };
  // Each case must fail with a message containing `says`. A wildcard topic is refused for sending,
  // while for receiving the same options first fail on the missing --client-id. Receiving allows
  // only QoS 0 or 1, and --in-flight is refused there as a send option.
  const Case cases[] = {
      {{"--mqtt", "tcp://h"}, false, "mqtt://"},
      {{"--mqtt", "mqtt://user:pw@h", "--topic", "t"}, false, "no user or password"},
      {{"--mqtt", "mqtt://h:0", "--topic", "t"}, false, "port"},
      {{"--mqtt", "mqtt://h:65536", "--topic", "t"}, false, "port"},
      {{"--mqtt", "mqtt://:1883", "--topic", "t"}, false, "host"},
      {{"--mqtt", "mqtt://h"}, false, "--topic"},
      {{"--mqtt", "mqtt://h", "--topic", "s/#"}, false, "'+' and '#'"},
      {{"--mqtt", "mqtt://h", "--topic", "s/#"}, true, "--client-id"},
      {{"--mqtt", "mqtt://h", "--topic", "t", "--qos", "3"}, false, "--qos"},
      {{"--mqtt", "mqtt://h", "--topic", "t", "--client-id", "c", "--qos", "2"},
       true,
       "--qos 0 or 1"},
      {{"--mqtt", "mqtt://h", "--topic", "t", "--in-flight", "0"}, false, "--in-flight"},
      {{"--mqtt", "mqtt://h", "--topic", "t", "--client-id", "c", "--in-flight", "5"},
       true,
       "options of send"},
      {{"--mqtt", "mqtt://h", "--topic", "t", "--password-file", "/nonexistent/pw", "--username",
        "u"},
       false,
       "password file"},
      {{"--topic", "t"}, false, "--topic needs --mqtt"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(broker(c.words, c.for_receive, error)) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << "\"" << error << "\" lacks " << c.says;
  }
  std::string error;
  // With no options at all there is no broker and no error: the tool uses standard input and
  // output.
  EXPECT_FALSE(broker({}, false, error));
  EXPECT_EQ(error, "");  // no --mqtt: standard input and output
}

TEST(ToolTransport, TakesThePasswordFromAFileOrTheEnvironment) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/pw";
  // Only the first line of the file is taken, without its "\r".
  std::ofstream(file) << "s3cret\r\nsecond line\n";
  std::string error;
  auto b =
      broker({"--mqtt", "mqtt://h", "--topic", "t", "--username", "u", "--password-file", file},
             false, error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(b->password, "s3cret");
  // Without a password file, the password comes from NUCORE_MQTT_PASSWORD, but only when a
  // username is given. The variable is removed again so later tests do not see it.
  setenv("NUCORE_MQTT_PASSWORD", "from-env", 1);
  b = broker({"--mqtt", "mqtt://h", "--topic", "t", "--username", "u"}, false, error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(b->password, "from-env");
  b = broker({"--mqtt", "mqtt://h", "--topic", "t"}, false, error);  // no user: no password
  ASSERT_TRUE(b) << error;
  EXPECT_FALSE(b->password);
  unsetenv("NUCORE_MQTT_PASSWORD");
  // There is no option that takes a password itself.
  EXPECT_FALSE(broker({"--mqtt", "mqtt://h", "--topic", "t", "--password", "x"}, false, error));
}

TEST(ToolTransport, PutsTheDeviceAddressIntoTheTopic) {
  // Every "{aid}" is replaced with the decimal address, and an unclosed "{aid" is left as written.
  EXPECT_EQ(topic_for("sensors/{aid}", 7), "sensors/7");
  EXPECT_EQ(topic_for("{aid}/a/{aid}", 4294967295u), "4294967295/a/4294967295");
  EXPECT_EQ(topic_for("plain", 1), "plain");
  EXPECT_EQ(topic_for("{aid", 1), "{aid");
}

TEST(ToolLedger, RemembersWrittenMessagesAcrossARestartAndDropsATornRecord) {
  testing_support::TempDir dir;
  // The ledger file sits under the registry root and is named from the topic. An empty root gives
  // an empty path.
  const std::string path = ledger_path(dir.path() + "/registry", "rx/1");
  EXPECT_EQ(path, dir.path() + "/registry/received-72782f31.ledger");
  EXPECT_EQ(ledger_path("", "rx"), "");
  const uint64_t a = Ledger::hash("packet a"), b = Ledger::hash("packet b");
  const uint64_t c = Ledger::hash("packet c");
  {
    // The inner scope closes this ledger before the torn bytes are appended.
    Ledger ledger;
    std::string error;
    ASSERT_TRUE(ledger.open(path, error)) << error;
    ASSERT_TRUE(ledger.record({a, b}, error)) << error;
    EXPECT_TRUE(ledger.contains(a));
    EXPECT_FALSE(ledger.contains(c));
  }
  // A crash in the middle of an append leaves part of a record.
  std::ofstream(path, std::ios::app) << "abc";
  Ledger ledger;
  std::string error;
  // Reopening keeps both whole records and drops the partial tail. A record appended after it is
  // read by a third ledger.
  ASSERT_TRUE(ledger.open(path, error)) << error;
  EXPECT_TRUE(ledger.contains(a));
  EXPECT_TRUE(ledger.contains(b));
  EXPECT_FALSE(ledger.contains(c));
  ASSERT_TRUE(ledger.record({c}, error)) << error;
  Ledger again;
  ASSERT_TRUE(again.open(path, error)) << error;
  EXPECT_TRUE(again.contains(c));
}

TEST(ToolLedger, KeepsTheLastMessagesOnly) {
  testing_support::TempDir dir;
  Ledger ledger;
  std::string error;
  ASSERT_TRUE(ledger.open(dir.path() + "/l", error)) << error;
  std::vector<uint64_t> hashes;
  // kKept * 5 distinct hashes are recorded in batches of 1000. Afterwards only the last kKept
  // remain, both in memory and after rereading: the hash just before them is forgotten.
  for (uint64_t i = 0; i < Ledger::kKept * 5; ++i) hashes.push_back(i * 0x9E3779B97F4A7C15ULL);
  for (size_t at = 0; at < hashes.size(); at += 1000) {
    const std::vector<uint64_t> part(
        hashes.begin() + static_cast<long>(at),
        hashes.begin() + static_cast<long>(std::min(at + 1000, hashes.size())));
    ASSERT_TRUE(ledger.record(part, error)) << error;
  }
  EXPECT_FALSE(ledger.contains(hashes[hashes.size() - Ledger::kKept - 1]));
  EXPECT_TRUE(ledger.contains(hashes[hashes.size() - Ledger::kKept]));
  Ledger reread;
  ASSERT_TRUE(reread.open(dir.path() + "/l", error)) << error;
  EXPECT_FALSE(reread.contains(hashes[hashes.size() - Ledger::kKept - 1]));
  EXPECT_TRUE(reread.contains(hashes.back()));
}

}  // namespace
}  // namespace nucore::tool
