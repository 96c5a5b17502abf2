// The sender table's judgements, one message at a time, without a broker.
#include "plugins/nats-bridge/sender_table.h"

#include <gtest/gtest.h>

namespace natsbridge {
namespace {

using Verdict = SenderTable::Verdict;
using std::chrono::seconds;

const std::string kOrigin = "cam-00112233445566ff";

SenderTable::Message Message(uint64_t sequence, uint64_t streamSequence,
                             const std::string& origin = kOrigin, uint64_t deliveries = 1) {
  return {origin, "tilo.cam.1.2", sequence, streamSequence, deliveries};
}

std::string Id(const std::string& origin, uint64_t n = 7) {
  return origin + ":" + std::to_string(n);
}

TEST(SenderTable, OriginsOfTheBridgesFormOnly) {
  struct Case {
    std::string origin;
    std::string id;
    bool valid;
  } cases[] = {
      {kOrigin, Id(kOrigin), true},
      {"a-b_c-0123456789abcdef", "a-b_c-0123456789abcdef:1", true},
      {std::string(kMaxHostLength, 'h') + "-0123456789abcdef",
       std::string(kMaxHostLength, 'h') + "-0123456789abcdef:1", true},
      {std::string(kMaxHostLength + 1, 'h') + "-0123456789abcdef",
       std::string(kMaxHostLength + 1, 'h') + "-0123456789abcdef:1", false},
      {"cam-00112233445566FF", "cam-00112233445566FF:1", false},  // upper case
      {"cam-00112233445566f", "cam-00112233445566f:1", false},    // 15 digits
      {"-00112233445566ff", "-00112233445566ff:1", false},        // no host
      {"Cam-00112233445566ff", "Cam-00112233445566ff:1", false},
      {kOrigin, "", false},                        // no message ID
      {kOrigin, "cam-0011223344556600:1", false},  // another origin's ID
      {kOrigin, kOrigin + ":", false},
      {kOrigin, kOrigin + ":12x", false},
  };
  for (const Case& c : cases) {
    SenderTable table(1 << 20, seconds(25), 100);
    const char* id = c.id.empty() ? nullptr : c.id.c_str();
    Verdict verdict = table.Judge(Message(1, 1, c.origin), id, {}).verdict;
    EXPECT_EQ(verdict == Verdict::kPost, c.valid) << c.origin << " " << c.id;
    if (!c.valid) {
      EXPECT_EQ(verdict, Verdict::kRejectOrigin) << c.origin << " " << c.id;
    }
  }
}

// A sender's number is checked against how far the stream moved: a first message against the
// stream's start, a jump past a hole against the floor's message.
TEST(SenderTable, NoFloorBeyondWhatTheSenderCanHaveSent) {
  const uint64_t room = SenderTable::kReorderRoom;
  SenderTable::Clock::time_point t0{};
  SenderTable::Clock::time_point late = t0 + seconds(30);
  SenderTable table(1 << 20, seconds(25), 100);
  std::string id = Id(kOrigin);
  auto judge = [&](uint64_t sequence, uint64_t stream, SenderTable::Clock::time_point now,
                   uint64_t deliveries = 1) {
    return table.Judge(Message(sequence, stream, kOrigin, deliveries), id.c_str(), now).verdict;
  };
  // A first message: beyond any window of publishes in flight, rejected at once; above its
  // stream sequence, held while earlier ones repeated out of order may still come, then rejected.
  EXPECT_EQ(judge(10000000000000000000ull, 5, t0), Verdict::kRejectSequence);
  EXPECT_EQ(judge(5 + room + 1, 5, t0), Verdict::kRejectSequence);
  EXPECT_EQ(judge(7, 5, t0), Verdict::kHold);
  EXPECT_FALSE(table.Judge(Message(7, 5), id.c_str(), t0).waiting);  // no hole: no floor yet
  EXPECT_EQ(judge(7, 5, t0, 99), Verdict::kHold);
  EXPECT_EQ(judge(7, 5, t0, 100), Verdict::kRejectSequence);
  // Earlier ones dropped by the stream's limits: a first message far into the stream is fine.
  EXPECT_EQ(judge(1000, 2000, t0), Verdict::kPost);
  table.Posted(Message(1000, 2000));
  EXPECT_EQ(judge(1001, 2001, t0), Verdict::kPost);
  table.Posted(Message(1001, 2001));
  EXPECT_EQ(judge(1001, 2005, t0), Verdict::kCopy);
  // A hole is waited for; given up, a jump the stream's sequence covers is posted (the rest
  // counted missed), one it does not is held on and never becomes the floor (it may be the
  // sender's own behind a late hole: dropping it would lose it); a jump no window of publishes
  // can explain is rejected at once.
  EXPECT_EQ(judge(1011, 2030, t0), Verdict::kHold);
  EXPECT_TRUE(table.Judge(Message(1011, 2030), id.c_str(), t0).waiting);
  SenderTable::Judgement given = table.Judge(Message(1011, 2030), id.c_str(), late);
  EXPECT_EQ(given.verdict, Verdict::kPost);
  EXPECT_EQ(given.missed, 9u);
  table.Posted(Message(1011, 2030));
  EXPECT_EQ(judge(1100, 2010, t0), Verdict::kHold);  // older in the stream than the floor
  EXPECT_EQ(judge(1100, 2010, late), Verdict::kHold);
  EXPECT_FALSE(table.Judge(Message(1100, 2010), id.c_str(), late).waiting);  // held on
  EXPECT_EQ(judge(1100, 2050, late), Verdict::kHold);  // 89 ahead, 20 places on
  EXPECT_EQ(judge(1011 + room + 30, 2050, t0), Verdict::kRejectSequence);
  EXPECT_EQ(judge(1031, 2050, late), Verdict::kPost);  // 20 ahead, 20 places on
  EXPECT_EQ(judge(1012, 2031, late), Verdict::kPost);
}

// Past the bound, the least recently heard sender is forgotten, one at a time; a copy of a
// forgotten sender that the consumer already passed is still a copy.
TEST(SenderTable, ForgetsTheLeastRecentlyHeardOneAtATime) {
  auto origin = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "h-%016x", i);
    return std::string(text);
  };
  size_t cost = origin(0).size() + 1 + Message(1, 1).subject.size() + SenderTable::kEntryOverhead;
  SenderTable table(cost * 3, seconds(25), 100);
  uint64_t stream = 0;
  auto post = [&](int i, uint64_t sequence) {
    SenderTable::Message message = Message(sequence, ++stream, origin(i));
    std::string id = Id(origin(i));
    SenderTable::Judgement judgement = table.Judge(message, id.c_str(), {});
    if (judgement.verdict == Verdict::kPost)
      table.Posted(message);
    return judgement.verdict;
  };
  EXPECT_EQ(post(0, 1), Verdict::kPost);  // stream 1
  EXPECT_EQ(post(1, 1), Verdict::kPost);  // stream 2
  EXPECT_EQ(post(2, 1), Verdict::kPost);  // stream 3
  EXPECT_EQ(post(0, 2), Verdict::kPost);  // stream 4: 0 heard again, 1 is the oldest
  EXPECT_EQ(table.bytes(), cost * 3);
  EXPECT_EQ(post(3, 1), Verdict::kPost);  // stream 5: forgets 1 alone
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.evicted(), 1u);
  EXPECT_LE(table.bytes(), cost * 3);
  EXPECT_EQ(post(0, 2), Verdict::kCopy);
  EXPECT_EQ(post(2, 1), Verdict::kCopy);
  // Sender 1's copy, delivered again at its place in the stream: the consumer passed it.
  std::string id = Id(origin(1));
  EXPECT_EQ(table.Judge(Message(1, 2, origin(1)), id.c_str(), {}).verdict, Verdict::kCopy);
  table.Forget();
  EXPECT_EQ(table.bytes(), 0u);
  EXPECT_EQ(table.Judge(Message(2, 4, origin(0)), Id(origin(0)).c_str(), {}).verdict,
            Verdict::kPost);
}

}  // namespace
}  // namespace natsbridge
