#include "objects/eds_text.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objects/file.hpp"
#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"

namespace {

constexpr CipObject kObjects[] = {kIdentityObject, kConnectionManagerObject, kFileObject};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

namespace {

AdapterConfigBlock config(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> conns) {
  AdapterConfigBlock c{};
  for (const auto& [input, output] : conns) {
    c.connections[c.connectionCount++] = AdapterConfigConnection{0, input, 0, output};
  }
  return c;
}

const std::string kHead = "[File]\r\n\r\n";
const std::string kTail = "[QoS Class]\r\n";

std::string text(const AdapterConfigBlock& c, std::size_t capacity = kEdsTextMax) {
  std::vector<char> out(capacity);
  const std::size_t n = eips_eds_write(
      c, reinterpret_cast<const std::uint8_t*>(kHead.data()), kHead.size(),
      reinterpret_cast<const std::uint8_t*>(kTail.data()), kTail.size(), out.data(), out.size());
  return std::string(out.data(), n);
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// The shipped configuration, one connection, and ten with the extremes among them.
const AdapterConfigBlock kShipped = config({{4, 2}, {2, 2}});
const AdapterConfigBlock kOne = config({{1, 1}});
const AdapterConfigBlock kTen =
    config({{250, 0}, {4, 2}, {0, 3}, {250, 250}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});

TEST(EdsText, SameConfigurationSameBytesAndAnotherGivesAnother) {
  for (const AdapterConfigBlock* c : {&kShipped, &kOne, &kTen}) {
    const std::string a = text(*c);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, text(*c));
    EXPECT_EQ(a.rfind(kHead, 0), 0u);
    EXPECT_EQ(a.substr(a.size() - kTail.size()), kTail);
    // Every line ends with CR LF; no bare CR or LF.
    EXPECT_EQ(count(a, "\n"), count(a, "\r\n"));
    EXPECT_EQ(count(a, "\r"), count(a, "\r\n"));
  }
  EXPECT_NE(text(kShipped), text(config({{4, 2}, {2, 3}})));
  EXPECT_NE(text(kShipped), text(config({{4, 2}})));
}

TEST(EdsText, EntriesFollowTheConfiguration) {
  const std::string kHeartbeatOwner = std::string("0x04010002, 0x44640305,\r\n") +
                                      "                Param1, 0, Assem2,\r\n" +
                                      "                Param1, 500, Assem1,";
  struct Case {
    const char* name;
    const AdapterConfigBlock* config;
    int connections;  // entries offered
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"shipped",
       &kShipped,
       6,
       {"Assem1 = \"Input 1: 4 words, gateway to PLC\", \"20 04 24 01\", 8,",
        "Assem6 = \"Output 2: 2 words, PLC to gateway\", \"20 04 24 06\", 4,",
        "Param1, 4, Assem2,\r\n                Param1, 8, Assem1,",
        "\"Connection 1 - 4 words in, 2 words out\"", "\"20 04 24 64 2C 02 2C 01\"",
        "\"20 04 24 64 2C 80 2C 01\"", "\"20 04 24 64 2C 81 2C 05\"",
        "Assem100 = ", "Assem128 = ", "Assem129 = ", "MaxIOConnections = 10;"},
       {"Assem9 ", "Connection7 "}},
      {"one connection",
       &kOne,
       3,
       {"\"Connection 1 - 1 word in, 1 word out\"", "0x04010002, 0x44640405,",
        "0x02010002, 0x44640305,", "0x01010002, 0x44240305,"},
       {"Assem5 "}},
      {"ten",
       &kTen,
       27,
       {// output=0: the owner sends heartbeats, no run/idle header, size 0
        kHeartbeatOwner, "\"Connection 1 - 250 words in, no output\"",
        // input=0: assemblies listed, no connection offered
        "Assem9 = \"Input 3: 0 words, gateway to PLC\", \"20 04 24 09\", 0,",
        "$ Connection 3 produces no data (input=0): none is offered.", "Param1, 500, Assem14,",
        "\"20 04 24 64 2C 26 2C 25\"", "Assem38 = "},
       {"2C 0A 2C 09", "Connection28 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = text(*c.config);
    EXPECT_EQ(count(t, "        Connection"), c.connections);
    EXPECT_TRUE(has(t, "Connection" + std::to_string(c.connections) + " ="));
    for (const std::string& s : c.present) {
      EXPECT_TRUE(has(t, s)) << s;
    }
    for (const std::string& s : c.absent) {
      EXPECT_FALSE(has(t, s)) << s;
    }
  }
}

TEST(EdsText, LargestConfigurationFitsAndASmallBufferGivesNothing) {
  AdapterConfigBlock largest{};
  largest.connectionCount = kIoConnections;
  for (auto& c : largest.connections) {
    c = AdapterConfigConnection{0, kAssemblyMaxWords, 0, kAssemblyMaxWords};
  }
  // A count above the table is bounded to it.
  AdapterConfigBlock overCount = largest;
  overCount.connectionCount = 0xFFFFFFFFu;
  const std::string t = text(largest);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(text(overCount), t);
  EXPECT_LT(t.size() + 2048, kEdsTextMax) << "headroom for the fixed part";
  // One byte short: nothing rather than a cut text; exactly enough: the whole text.
  EXPECT_EQ(text(largest, t.size() - 1), "");
  EXPECT_EQ(text(largest, t.size() + 1), t);

  // The built-in files with it fit the File object's image.
  FileImage image{};
  ASSERT_TRUE(eips_file_buildImage(eips_builtInFiles, largest, &image));
  EXPECT_EQ(image.size, eips_builtInFiles.iconMemberSize +
                            eips_eds_storedMemberSize(std::strlen(eips_builtInFiles.edsName),
                                                      t.size() - kHead.size() - kTail.size() +
                                                          eips_builtInFiles.edsHeadSize +
                                                          eips_builtInFiles.edsTailSize));
  EXPECT_EQ(std::memcmp(image.data, eips_builtInFiles.iconMember, eips_builtInFiles.iconMemberSize),
            0);
}

TEST(EdsText, StoredGzipMember) {
  const std::string check = "123456789";
  EXPECT_EQ(eips_eds_crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            0xCBF43926u);

  struct Case {
    std::size_t length;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {{0, {0}}, {9, {9}}, {65535, {65535}}, {65536, {65535, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> data(c.length);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    const std::size_t size = eips_eds_storedMemberSize(5, c.length);
    std::vector<std::uint8_t> out(size + 1);
    EXPECT_EQ(
        eips_eds_storedMember("a.eds", 0x01020304, data.data(), data.size(), out.data(), size - 1),
        0u);
    ASSERT_EQ(eips_eds_storedMember("a.eds", 0x01020304, data.data(), data.size(), out.data(),
                                    out.size()),
              size);
    const std::vector<std::uint8_t> header = {0x1F, 0x8B, 8,   0x08, 4,   3,   2,   1,
                                              0,    255,  'a', '.',  'e', 'd', 's', 0};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin()));
    std::size_t at = header.size();
    std::size_t done = 0;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      const std::size_t n = c.blocks[b];
      EXPECT_EQ(out[at], b + 1 == c.blocks.size() ? 1 : 0);
      EXPECT_EQ(out[at + 1] | out[at + 2] << 8, static_cast<int>(n));
      EXPECT_EQ(out[at + 3] | out[at + 4] << 8, static_cast<int>(~n & 0xFFFF));
      EXPECT_TRUE(std::equal(data.begin() + static_cast<long>(done),
                             data.begin() + static_cast<long>(done + n),
                             out.begin() + static_cast<long>(at + 5)));
      at += 5 + n;
      done += n;
    }
    const std::uint32_t crc = eips_eds_crc32(data.data(), data.size());
    EXPECT_EQ(out[at] | out[at + 1] << 8 | out[at + 2] << 16 |
                  static_cast<std::uint32_t>(out[at + 3]) << 24,
              crc);
    EXPECT_EQ(out[at + 4] | out[at + 5] << 8 | out[at + 6] << 16, static_cast<int>(c.length));
    EXPECT_EQ(at + 8, size);
  }
}

}  // namespace
