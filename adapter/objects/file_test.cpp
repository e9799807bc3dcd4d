#include "objects/file.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"
#include "runtime/router.hpp"

namespace {

// The objects this test routes to.
constexpr CipObject kObjects[] = {kIdentityObject, kConnectionManagerObject, kFileObject};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

using namespace cpftest;

namespace {

// A stand-in image of the documented size, with bytes that make a wrong offset visible.
constexpr std::uint32_t kImageSize = 1422;

Bytes makeImage(std::uint32_t size) {
  Bytes b(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + 3);
  }
  return b;
}

const Bytes& image() {
  static const Bytes b = makeImage(kImageSize);
  return b;
}

std::uint16_t expectedChecksum(const Bytes& b) {
  std::uint16_t sum = 0;
  for (std::uint8_t v : b) {
    sum = static_cast<std::uint16_t>(sum + v);
  }
  return static_cast<std::uint16_t>(0x10000U - sum);
}

Bytes get(std::uint8_t instance, std::uint8_t attribute, const Bytes& data = {}) {
  return cip(0x0E, {0x20, 0x37, 0x24, instance, 0x30, attribute}, data);
}
CipReply initiate(const Bytes& data) {
  return request(cip(0x4B, {0x20, 0x37, 0x24, 0xC8}, data));
}
CipReply initiate(std::uint8_t size) {
  return initiate(Bytes{size});
}
CipReply transfer(const Bytes& data) {
  return request(cip(0x4F, {0x20, 0x37, 0x24, 0xC8}, data));
}
CipReply transfer(std::uint8_t number) {
  return transfer(Bytes{number});
}

Bytes stringI(const std::string& text) {
  Bytes b(8 + text.size());
  const std::uint8_t head[] = {1,    'e', 'n', 'g',
                               0xDA, 4,   0,   static_cast<std::uint8_t>(text.size())};
  std::memcpy(b.data(), head, sizeof head);
  std::memcpy(b.data() + 8, text.data(), text.size());
  return b;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
  return out;
}

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    resetAdapter();
    useImage(image());
  }
  void useImage(const Bytes& bytes) {
    image_ = FileImage{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1017, 2, 2, 1};
    eips_file_initImage(&image_);
  }

  // Runs Upload_Transfer from `first` until the last packet; the file bytes received.
  Bytes uploadRest(std::uint8_t first, std::uint8_t transferSize, const Bytes& expected) {
    Bytes got;
    for (std::uint8_t n = first;; n = static_cast<std::uint8_t>(n + 1)) {
      const CipReply r = transfer(n);
      EXPECT_EQ(r.status, 0x00);
      if (r.status != 0 || r.data.size() < 2) {
        return got;
      }
      EXPECT_EQ(r.data[0], n);
      const bool last = r.data[1] == kPacketLast || r.data[1] == kPacketFirstAndLast;
      const std::size_t payload = r.data.size() - 2 - (last ? 2 : 0);
      got.insert(got.end(), r.data.begin() + 2, r.data.begin() + 2 + payload);
      if (last) {
        EXPECT_EQ(readU16(r.data, r.data.size() - 2), expectedChecksum(expected));
        return got;
      }
      EXPECT_EQ(payload, transferSize);
    }
  }

  FileImage image_{};
};

struct GetCase {
  const char* name;
  Bytes message;
  std::uint8_t status;
  Bytes data;
};

TEST_F(FileTest, GetAttributeSingle) {
  const std::uint16_t sum = expectedChecksum(image());
  const GetCase cases[] = {
      {"class revision", get(0, 1), 0x00, {1, 0}},
      {"max instance", get(0, 2), 0x00, {0xC8, 0}},
      {"instance count", get(0, 3), 0x00, {1, 0}},
      {"class attribute 4", get(0, 4), 0x14, {}},
      {"state", get(0xC8, 1), 0x00, {2}},
      {"instance name", get(0xC8, 2), 0x00, stringI("EDS and Icon Files")},
      {"format version", get(0xC8, 3), 0x00, {1, 0}},
      {"file name", get(0xC8, 4), 0x00, stringI("EDS.gz")},
      {"file revision", get(0xC8, 5), 0x00, {2, 1}},
      {"file size", get(0xC8, 6), 0x00, {0x8E, 0x05, 0, 0}},
      {"checksum",
       get(0xC8, 7),
       0x00,
       {static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8)}},
      {"invocation method", get(0xC8, 8), 0x00, {255}},
      {"save parameters", get(0xC8, 9), 0x00, {0x10}},
      {"access rule", get(0xC8, 10), 0x00, {1}},
      {"encoding format", get(0xC8, 11), 0x00, {1}},
      {"instance attribute 12", get(0xC8, 12), 0x14, {}},
      {"instance 0xC9", get(0xC9, 1), 0x16, {}},
      {"instance 1", get(1, 1), 0x16, {}},
      // The attribute may come as the single data byte; the reply is sized by the path's.
      {"data byte, same size",
       get(0xC8, 3, {7}),
       0x00,
       {static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8)}},
      {"data byte, longer value", get(0xC8, 1, {6}), 0x11, {}},
      {"data byte at class level", get(0, 1, {3}), 0x00, {1, 0}},
      {"data byte, directory", get(0, 1, {32}), 0x11, {}},
      {"two data bytes", get(0xC8, 1, {1, 1}), 0x15, {}},
      {"two data bytes at class level", get(0, 1, {1, 1}), 0x15, {}},
      {"Get_Attributes_All", cip(0x01, {0x20, 0x37, 0x24, 0xC8}), 0x08, {}},
      {"Set_Attribute_Single", cip(0x10, {0x20, 0x37, 0x24, 0xC8, 0x30, 1}, {3}), 0x08, {}},
      {"Initiate_Upload to the class", cip(0x4B, {0x20, 0x37, 0x24, 0}, {240}), 0x08, {}},
      {"Initiate_Upload to no instance", cip(0x4B, {0x20, 0x37, 0x24, 0xC9}, {240}), 0x16, {}},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = request(c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.additional.empty());
    EXPECT_EQ(r.data, c.data);
  }
}

TEST_F(FileTest, ClassDirectory) {
  const CipReply r = request(get(0, 32));
  EXPECT_EQ(r.status, 0x00);
  Bytes expected{0xC8, 0x00};
  expected = concat(expected, concat(stringI("EDS and Icon Files"), stringI("EDS.gz")));
  EXPECT_EQ(r.data.size(), 42u);
  EXPECT_EQ(r.data, expected);
}

TEST_F(FileTest, NoInstanceForAnotherIdentity) {
  for (const auto& [productCode, major] : {std::pair{1018, 2}, std::pair{1017, 3}}) {
    SCOPED_TRACE(testing::Message() << productCode << " rev " << major);
    g_IDObj.productCode = static_cast<std::uint16_t>(productCode);
    g_IDObj.majorRevision = static_cast<std::uint8_t>(major);
    eips_file_initImage(&image_);
    EXPECT_EQ(request(get(0, 1)).data, (Bytes{1, 0}));
    EXPECT_EQ(request(get(0, 2)).data, (Bytes{0, 0}));
    EXPECT_EQ(request(get(0, 3)).data, (Bytes{0, 0}));
    const CipReply dir = request(get(0, 32));
    EXPECT_EQ(dir.status, 0x00);
    EXPECT_TRUE(dir.data.empty());
    EXPECT_EQ(request(get(0xC8, 1)).status, 0x16);
    EXPECT_EQ(initiate(240).status, 0x16);
    EXPECT_EQ(transfer(0).status, 0x16);
  }
}

TEST_F(FileTest, BuiltInImageBelongsToTheIdentity) {
  eips_file_init();
  EXPECT_EQ(request(get(0, 3)).data, (Bytes{1, 0}));
  const CipReply size = request(get(0xC8, 6));
  const FileImage& served = eips_file_builtImage();
  EXPECT_EQ(readU32(size.data, 0), served.size);
  const Bytes builtIn(served.data, served.data + served.size);
  EXPECT_EQ(readU16(request(get(0xC8, 7)).data, 0), expectedChecksum(builtIn));
  // Both gzip members, icon first.
  ASSERT_GT(builtIn.size(), 10u);
  EXPECT_EQ(builtIn[0], 0x1F);
  EXPECT_EQ(builtIn[1], 0x8B);
}

TEST_F(FileTest, UploadInSixPacketsWithARepeat) {
  CipReply r = initiate(255);
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{0x8E, 0x05, 0, 0, 240}));
  EXPECT_EQ(request(get(0xC8, 1)).data, (Bytes{3}));

  struct Packet {
    std::uint8_t number;
    std::uint8_t type;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint8_t stateAfter;
  };
  const Packet packets[] = {
      {0, 0, 0, 240, 5},   {1, 1, 240, 240, 5}, {2, 1, 480, 240, 5},
      {2, 1, 480, 240, 5},  // the reply to 2 was lost: asked again
      {3, 1, 720, 240, 5}, {4, 1, 960, 240, 5}, {5, 2, 1200, 222, 2},
  };
  for (const Packet& p : packets) {
    SCOPED_TRACE(testing::Message() << "packet " << int{p.number});
    r = transfer(p.number);
    ASSERT_EQ(r.status, 0x00);
    const bool last = p.type == kPacketLast;
    ASSERT_EQ(r.data.size(), 2 + p.length + (last ? 2 : 0));
    EXPECT_EQ(r.data[0], p.number);
    EXPECT_EQ(r.data[1], p.type);
    EXPECT_TRUE(
        std::equal(r.data.begin() + 2, r.data.begin() + 2 + p.length, image().begin() + p.offset));
    if (last) {
      // Unchanged by the repeated packet, and the same as the checksum attribute.
      EXPECT_EQ(readU16(r.data, 2 + p.length), expectedChecksum(image()));
      EXPECT_EQ(request(get(0xC8, 7)).data, Bytes(r.data.end() - 2, r.data.end()));
    }
    EXPECT_EQ(request(get(0xC8, 1)).data, (Bytes{p.stateAfter}));
  }
  // The transfer is over; asking again is a state conflict.
  EXPECT_EQ(transfer(5).status, 0x0C);
}

TEST_F(FileTest, OutOfSequenceAbortsTheTransfer) {
  ASSERT_EQ(initiate(240).status, 0x00);
  for (std::uint8_t n = 0; n <= 2; ++n) {
    ASSERT_EQ(transfer(n).status, 0x00);
  }
  CipReply r = transfer(4);
  EXPECT_EQ(r.status, 0x20);
  EXPECT_EQ(r.additional, (std::vector<std::uint16_t>{0x0006}));
  EXPECT_EQ(request(get(0xC8, 1)).data, (Bytes{2}));
  EXPECT_EQ(transfer(3).status, 0x0C);
  EXPECT_EQ(transfer(0).status, 0x0C);

  // A first packet must be number 0.
  ASSERT_EQ(initiate(240).status, 0x00);
  r = transfer(1);
  EXPECT_EQ(r.status, 0x20);
  EXPECT_EQ(r.additional, (std::vector<std::uint16_t>{0x0006}));
  EXPECT_EQ(transfer(0).status, 0x0C);

  // A new Initiate_Upload starts again from the beginning.
  ASSERT_EQ(initiate(240).status, 0x00);
  EXPECT_EQ(uploadRest(0, 240, image()), image());
}

TEST_F(FileTest, RequestDataRules) {
  struct Case {
    const char* name;
    CipReply reply;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  };
  const Case before[] = {
      {"transfer before any upload", transfer(0), 0x0C, {}},
      {"zero transfer size", initiate(0), 0x20, {0x0008}},
      {"initiate without data", initiate(Bytes{}), 0x13, {}},
      {"initiate with a trailing byte", initiate(Bytes{240, 0}), 0x15, {}},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.additional, c.additional);
    EXPECT_TRUE(c.reply.data.empty());
  }
  // None of them started a transfer.
  EXPECT_EQ(request(get(0xC8, 1)).data, (Bytes{2}));

  ASSERT_EQ(initiate(100).status, 0x00);
  ASSERT_EQ(transfer(0).status, 0x00);
  const Case during[] = {
      {"transfer without data", transfer(Bytes{}), 0x13, {}},
      {"transfer with a trailing byte", transfer(Bytes{1, 0}), 0x15, {}},
      {"zero transfer size mid-way", initiate(0), 0x20, {0x0008}},
  };
  for (const Case& c : during) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.additional, c.additional);
  }
  // Refused requests leave the transfer where it was.
  const Bytes rest = uploadRest(1, 100, image());
  EXPECT_EQ(rest, Bytes(image().begin() + 100, image().end()));
}

TEST_F(FileTest, SecondClientRestartsTheUpload) {
  // Transfer state belongs to the instance, not to a session: client B's Initiate_Upload in
  // the middle of client A's transfer starts over with B's size.
  ASSERT_EQ(initiate(240).status, 0x00);
  ASSERT_EQ(transfer(0).status, 0x00);
  ASSERT_EQ(transfer(1).status, 0x00);
  const CipReply r = initiate(100);
  EXPECT_EQ(r.data, (Bytes{0x8E, 0x05, 0, 0, 100}));
  EXPECT_EQ(uploadRest(0, 100, image()), image());
}

TEST_F(FileTest, SmallFilesAndNumberWrap) {
  // One packet: first and last at once, with the checksum.
  const Bytes tiny = makeImage(10);
  useImage(tiny);
  ASSERT_EQ(initiate(240).status, 0x00);
  CipReply r = transfer(0);
  ASSERT_EQ(r.status, 0x00);
  ASSERT_EQ(r.data.size(), 2u + 10 + 2);
  EXPECT_EQ(r.data[1], kPacketFirstAndLast);
  EXPECT_EQ(readU16(r.data, 12), expectedChecksum(tiny));
  EXPECT_EQ(request(get(0xC8, 1)).data, (Bytes{2}));

  // One byte per packet: numbers run past 255 back to 0.
  const Bytes wrap = makeImage(300);
  useImage(wrap);
  ASSERT_EQ(initiate(1).status, 0x00);
  EXPECT_EQ(uploadRest(0, 1, wrap), wrap);

  // An empty file is one empty last packet.
  const Bytes empty;
  useImage(empty);
  ASSERT_EQ(initiate(240).status, 0x00);
  r = transfer(0);
  EXPECT_EQ(r.data, (Bytes{0, kPacketFirstAndLast, 0, 0}));
}

}  // namespace
