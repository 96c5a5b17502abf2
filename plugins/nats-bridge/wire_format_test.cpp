/*
 * Round-trip tests of the bridge's wire format. Message encodes a header with EncodePrefix into a
 * buffer sized by PrefixSize and appends the payload, and DecodeMessage and DecodeNext read it
 * back. The tests fix the little-endian layout and check that each broken or cut message is
 * refused with its WireFault. They also check that the body's trailing zero bytes are not sent and
 * that messages laid end to end are read one at a time.
 */
#include "plugins/nats-bridge/wire_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace natsbridge {
namespace {

// The caller keeps header.fields.dataSize equal to payload.size(); Message does not check this,
// and the decoder refuses a mismatch.
std::vector<uint8_t> Message(const WireHeader& header, const std::string& payload) {
  size_t prefix = PrefixSize(header.fields);
  std::vector<uint8_t> bytes(prefix + payload.size());
  EncodePrefix(header, bytes.data());
  std::memcpy(bytes.data() + prefix, payload.data(), payload.size());
  return bytes;
}

// Sample's body is sent in full, so its prefix is kMaxPrefixSize, as AnswersFollowOneAnother
// asserts; the malformed cases rely on those offsets.
WireHeader Sample(uint32_t dataSize) {
  WireHeader header;
  header.origin = 0x0102030405060708ull;
  header.sequence = 99;
  header.kind = MessageKind::kRequest;
  header.fields.senderId = 0x11223344u;
  header.fields.requestKey = 0xdeadbeefu;
  header.fields.type = 0x401u;
  header.fields.eventClass = 0x81000002u;
  header.fields.dataSize = dataSize;
  for (int i = 0; i < TILO_EVENT_BODY_SIZE; ++i)
    header.fields.body[i] = static_cast<uint8_t>(i * 7);
  return header;
}

TEST(BridgeWire, EveryFieldAndByteSurvives) {
  // The leading zero and trailing 0xff bytes show that the payload is copied by its length, not
  // read as a C string.
  std::string payload("\0payload\xff", 9);
  std::vector<uint8_t> bytes = Message(Sample(9), payload);
  // The layout is fixed: little-endian, whatever the machine.
  EXPECT_EQ(std::memcmp(bytes.data(), "TLEV\x01\x00\xc8\x00", 8), 0);
  // Byte 24 is the low byte of senderId 0x11223344, which is written first because the layout is
  // little-endian.
  EXPECT_EQ(bytes[24], 0x44);
  WireHeader out;
  ASSERT_TRUE(DecodeMessage(bytes.data(), bytes.size(), &out));
  WireHeader in = Sample(9);
  EXPECT_EQ(out.origin, in.origin);
  EXPECT_EQ(out.sequence, 99u);
  EXPECT_EQ(out.kind, MessageKind::kRequest);
  EXPECT_EQ(out.fields.senderId, in.fields.senderId);
  EXPECT_EQ(out.fields.requestKey, in.fields.requestKey);
  EXPECT_EQ(out.fields.type, in.fields.type);
  EXPECT_EQ(out.fields.eventClass, in.fields.eventClass);
  EXPECT_EQ(std::memcmp(out.fields.body, in.fields.body, TILO_EVENT_BODY_SIZE), 0);
  ASSERT_EQ(out.fields.dataSize, 9u);
  EXPECT_EQ(std::memcmp(out.fields.data, payload.data(), 9), 0);
}

// Whatever arrives on a subject is untrusted: nothing but a whole message of a known form is
// read, and no length in it leads outside the bytes received.
TEST(BridgeWire, RefusesWhatIsNotAWholeMessage) {
  std::vector<uint8_t> good = Message(Sample(4), "abcd");
  struct Case {
    const char* name;
    size_t offset;  // byte to change, or SIZE_MAX to cut the message instead
    uint8_t value;
    size_t length;
    WireFault fault;
  } cases[] = {
      {"magic", 0, 'X', good.size(), WireFault::kMagic},
      {"version 0", 4, 0, good.size(), WireFault::kVersion},
      {"version 2", 4, 2, good.size(), WireFault::kVersion},
      {"short prefix length", 6, 100, good.size(), WireFault::kPrefixLength},
      {"prefix length past the end", 7, 1, good.size(), WireFault::kPrefixLength},
      {"payload longer than sent", 44, 200, good.size(), WireFault::kPayloadLength},
      {"payload shorter than sent", 44, 1, good.size(), WireFault::kPayloadLength},
      {"payload over the core's bound", 47, 0x10, good.size(), WireFault::kPayloadTooLarge},
      {"unknown kind", 40, 9, good.size(), WireFault::kKind},
      {"body longer than a body", 42, 153, good.size(), WireFault::kBodyLength},
      {"cut in the fixed prefix", SIZE_MAX, 0, 40, WireFault::kTooShort},
      {"cut in the body", SIZE_MAX, 0, 120, WireFault::kPrefixLength},
      {"cut in the payload", SIZE_MAX, 0, good.size() - 1, WireFault::kPayloadLength},
  };
  // Each case starts from a fresh copy, so exactly one byte or the length differs from the good
  // message.
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    if (c.offset != SIZE_MAX)
      bad[c.offset] = c.value;
    WireHeader out;
    WireFault fault = WireFault::kNone;
    // fault starts as kNone, so a refusal that names no fault does not pass; comparing the names
    // prints both faults as text.
    EXPECT_FALSE(DecodeMessage(bad.data(), c.length, &out, &fault)) << c.name;
    EXPECT_STREQ(WireFaultName(fault), WireFaultName(c.fault)) << c.name;
  }
  // A newer writer's longer prefix is skipped by this reader.
  std::vector<uint8_t> longer = good;
  // The eight zero bytes land between the last known field and the payload.
  longer.insert(longer.begin() + kMaxPrefixSize, 8, 0);
  // Only the low byte of the prefix length is rewritten; kMaxPrefixSize + 8 still fits in it.
  longer[6] = kMaxPrefixSize + 8;
  WireHeader out;
  ASSERT_TRUE(DecodeMessage(longer.data(), longer.size(), &out));
  EXPECT_EQ(std::memcmp(out.fields.data, "abcd", 4), 0);
}

// A body travels up to its last non-zero byte; the receiver sees the rest as zeros.
TEST(BridgeWire, BodyTravelsUpToItsLastNonZeroByte) {
  // Body byte i is i+1, never zero, so the last non-zero byte is at used-1. With used 0, only the
  // fixed prefix is sent.
  for (size_t used : {size_t{0}, size_t{1}, size_t{19}, size_t{TILO_EVENT_BODY_SIZE}}) {
    WireHeader in = Sample(3);
    std::memset(in.fields.body, 0, TILO_EVENT_BODY_SIZE);
    for (size_t i = 0; i < used; ++i)
      in.fields.body[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> bytes = Message(in, "abc");
    EXPECT_EQ(bytes.size(), kFixedPrefixSize + used + 3);
    WireHeader out;
    // The 0xee fill proves that the decoder writes zeros over the part of the body that was not
    // sent.
    std::memset(out.fields.body, 0xee, TILO_EVENT_BODY_SIZE);
    ASSERT_TRUE(DecodeMessage(bytes.data(), bytes.size(), &out)) << used;
    EXPECT_EQ(std::memcmp(out.fields.body, in.fields.body, TILO_EVENT_BODY_SIZE), 0) << used;
    EXPECT_EQ(std::memcmp(out.fields.data, "abc", 3), 0);
  }
}

TEST(BridgeWire, AnswersFollowOneAnother) {
  std::vector<uint8_t> run = Message(Sample(2), "xy");
  std::vector<uint8_t> second = Message(Sample(0), "");
  run.insert(run.end(), second.begin(), second.end());
  WireHeader out;
  // DecodeNext returns the byte count of one message, and the caller steps through the run by that
  // count.
  size_t first = DecodeNext(run.data(), run.size(), &out);
  ASSERT_EQ(first, kMaxPrefixSize + 2);
  EXPECT_EQ(DecodeNext(run.data() + first, run.size() - first, &out), kMaxPrefixSize);
  // An empty payload decodes with a null data pointer.
  EXPECT_EQ(out.fields.data, nullptr);
  // Ten bytes do not hold a whole message, so DecodeNext returns 0 and nothing is read.
  EXPECT_EQ(DecodeNext(run.data() + first, 10, &out), 0u);
}

}  // namespace
}  // namespace natsbridge
