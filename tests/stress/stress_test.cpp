// Many plug-in threads post every kind of event at once while receivers keep and release buffers
// at random; afterwards every post is accounted for: each accepted event reached exactly the
// receivers whose masks admit it, once, in the order its thread posted it; each refused post got
// the code its kind calls for; every payload copy was freed; no thread was left behind.
//
// Short by default so that every build runs it. The long form:
//   TILO_STRESS_SECONDS=60 TILO_STRESS_CYCLES=300 ctest -L stress
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/payload_memory.h"
#include "tests/plugins/stress_board.h"
#include "tests/support/plugin_host.h"

namespace {

using namespace std::chrono_literals;

int EnvOr(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != nullptr ? atoi(value) : fallback;
}

// Waits until `done` holds; false after `limit`.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One copy of the stress plug-in: what it tells the core about itself and what it does.
struct Copy {
  std::string name;
  uint32_t id;
  uint32_t masks[TILO_INTEREST_MASK_COUNT];
  bool acceptsRead, acceptsWrite;
  std::string actions;  // further configuration keys
};

// Masks chosen so that every class the plug-ins post reaches some receivers and misses others.
const std::vector<Copy> kCopies = {
    {"a.so",
     0x101,
     {~0u, ~0u, 0, 0, 0, 0, 0, 0, 0},
     true,
     true,
     "posters 2 streamer 1 keepPercent 30 answers 3"},
    {"b.so",
     0x102,
     {0, 0x3, 0x02000002, 0, 0, 0, 0, ~0u, 0},
     true,
     true,
     "posters 1 keepPercent 50 answers 2"},
    {"c.so",
     0x103,
     {0x02000002, 0, 0, 0, 0, 0, 0, 0, 0x10},
     false,
     true,
     "posters 1 streamer 1 keepPercent 10"},
    {"d.so", 0x104, {0, 0, ~0u, 0, 0, 0, 0, 0, 0}, true, false, "answers 4"},
};

// The class folding and mask test, written out again independently of the core's.
bool Admits(const Copy& copy, uint32_t type, uint32_t folded) {
  static const uint32_t kSelectors[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    if ((type & kSelectors[i]) != 0 && (folded & ~copy.masks[i]) == 0) {
      return true;
    }
  }
  return false;
}
uint32_t FoldForDelivery(uint32_t c) {
  return (c & 0x00FFFFFF) | ((c >> 24 & 0x7F) << 25);
}
uint32_t FoldForRequest(uint32_t c) {
  return (c & 0x00FFFFFF) | ((c >> 24) << 23);
}

// The board the copies report to, and the checks over what they reported.
class Board {
 public:
  Board() {
    m_board.note = &Board::Note;
    m_board.context = this;
  }
  StressBoard* get() { return &m_board; }
  uint64_t Tick() { return __atomic_fetch_add(&m_board.clock, 1, __ATOMIC_SEQ_CST); }
  void Quiet() { __atomic_store_n(&m_board.quiet, 1, __ATOMIC_SEQ_CST); }
  uint32_t Active() { return __atomic_load_n(&m_board.active, __ATOMIC_SEQ_CST); }

  size_t NoteCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notes.size();
  }

  std::vector<StressNote> Notes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notes;
  }

  // What a complete run must show, or (with `stopTicket`) a run stopped while posting: there a
  // post may be refused once the stop has begun, and each receiver has a prefix of what it was
  // due from each thread.
  struct Figures {
    size_t posts = 0, accepted = 0, deliveries = 0, requests = 0, reads = 0, answers = 0,
           cancels = 0, streamRefusals = 0, strayAnswers = 0, releases = 0, refusedAtStop = 0,
           noMemory = 0, readsSkipped = 0;
  };
  Figures Check(const std::vector<Copy>& copies, uint64_t stopTicket, bool complete,
                int copyFailures = 0) {
    Figures figures;
    std::vector<StressNote> notes = Notes();
    using Delivery = std::pair<uint32_t, uint32_t>;  // seq, via
    std::map<std::pair<size_t, uint32_t>, std::vector<Delivery>> due, got;
    std::map<uint32_t, std::multiset<size_t>> dueReads, gotReads;
    std::map<uint32_t, const StressNote*> cancels;
    for (const StressNote& n : notes) {
      if (n.kind == STRESS_POSTED && n.postKind == STRESS_CANCEL) {
        cancels[n.key] = &n;
      }
    }
    for (const StressNote& n : notes) {
      switch (n.kind) {
        case STRESS_CORRUPT:
          ADD_FAILURE() << "copy " << n.plugin << " saw a corrupt event or buffer";
          break;
        case STRESS_RECEIVED:
          got[{n.plugin, n.stream}].push_back({n.seq, n.via});
          ++figures.deliveries;
          break;
        case STRESS_READ:
          gotReads[n.key].insert(n.plugin);
          ++figures.reads;
          break;
        case STRESS_POSTED:
          ++figures.posts;
          CheckResult(n, cancels, stopTicket, figures);
          if (n.result != TILO_RESULT_DONE) {
            break;
          }
          ++figures.accepted;
          if (n.postKind == STRESS_REQUEST) {
            for (size_t i = 0; i < copies.size(); ++i) {
              if (copies[i].acceptsRead &&
                  Admits(copies[i], n.type, FoldForRequest(n.eventClass))) {
                dueReads[n.key].insert(i);
              }
            }
          }
          if (n.postKind == STRESS_QUEUED || n.postKind == STRESS_STREAM ||
              n.postKind == STRESS_ANSWER) {
            for (size_t i = 0; i < copies.size(); ++i) {
              if ((n.type & TILO_TYPE_IOCTL_TO_OTHERS) != 0 && copies[i].id != n.sender) {
                due[{i, n.stream}].push_back({n.seq, STRESS_VIA_IOCTL});
              } else if (copies[i].acceptsWrite &&
                         Admits(copies[i], n.type, FoldForDelivery(n.eventClass))) {
                due[{i, n.stream}].push_back({n.seq, STRESS_VIA_WRITE});
              }
            }
          }
          break;
      }
    }
    for (auto& [where, list] : due) {
      std::sort(list.begin(), list.end());
    }
    for (const auto& [where, list] : got) {
      const std::vector<Delivery>& expected = due[where];
      bool prefix =
          list.size() <= expected.size() && std::equal(list.begin(), list.end(), expected.begin());
      EXPECT_TRUE(complete ? list == expected : prefix)
          << "copy " << where.first << " from thread " << where.second << ": got " << list.size()
          << " deliveries, due " << expected.size() << (prefix ? "" : ", out of order or unknown");
    }
    if (complete) {
      for (const auto& [where, list] : due) {
        EXPECT_TRUE(got.count(where)) << "copy " << where.first << " got nothing of the "
                                      << list.size() << " due from thread " << where.second;
      }
      // Each request reaches each matching reader once, unless the copy of its payload for
      // that reader was made to fail.
      for (const auto& [key, readers] : dueReads) {
        const std::multiset<size_t>& got = gotReads[key];
        EXPECT_TRUE(std::includes(readers.begin(), readers.end(), got.begin(), got.end()))
            << "request " << key << " reached a reader twice or one it does not match";
        figures.readsSkipped += readers.size() - got.size();
      }
      EXPECT_EQ(gotReads.size(), dueReads.size()) << "a Read for a request never posted";
      EXPECT_LE(figures.noMemory + figures.readsSkipped, static_cast<size_t>(copyFailures))
          << "every post refused for memory and every Read skipped had a failed copy";
    } else {
      for (const auto& [key, readers] : gotReads) {
        EXPECT_TRUE(std::includes(dueReads[key].begin(), dueReads[key].end(), readers.begin(),
                                  readers.end()))
            << "request " << key << " reached a reader twice or one it does not match";
      }
    }
    return figures;
  }

 private:
  static void Note(void* context, const StressNote* note) {
    auto* self = static_cast<Board*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_notes.push_back(*note);
  }

  void CheckResult(const StressNote& n, const std::map<uint32_t, const StressNote*>& cancels,
                   uint64_t stopTicket, Figures& figures) {
    bool afterStop = n.ended > stopTicket;
    if (afterStop && n.result == TILO_RESULT_REFUSED) {
      ++figures.refusedAtStop;
      return;
    }
    // A copy the test made fail: only a queued post with a payload makes one.
    if (n.result == TILO_RESULT_NO_MEMORY) {
      EXPECT_TRUE(n.dataSize > 0 && n.postKind != STRESS_REQUEST && n.postKind != STRESS_CANCEL &&
                  n.postKind != STRESS_RELEASE)
          << "no memory for a post that needs no copy, kind " << n.postKind;
      ++figures.noMemory;
      return;
    }
    switch (n.postKind) {
      case STRESS_STREAM:
        EXPECT_EQ(n.result, n.expected) << "stream thread " << n.stream << " post " << n.seq;
        figures.streamRefusals += n.result != TILO_RESULT_DONE;
        break;
      case STRESS_STRAY_ANSWER:
        EXPECT_EQ(n.result, TILO_RESULT_REFUSED) << "a keyed post from no reader";
        ++figures.strayAnswers;
        break;
      case STRESS_ANSWER: {
        ++figures.answers;
        auto cancel = cancels.find(n.key);
        bool cancelledBefore = cancel != cancels.end() && cancel->second->ended < n.began;
        bool cancelledAfter = cancel == cancels.end() || cancel->second->began > n.ended;
        if (cancelledBefore) {
          EXPECT_EQ(n.result, TILO_RESULT_REFUSED) << "answer to cancelled key " << n.key;
        } else if (cancelledAfter) {
          EXPECT_EQ(n.result, TILO_RESULT_DONE) << "answer to live key " << n.key;
        } else {
          EXPECT_TRUE(n.result == TILO_RESULT_DONE || n.result == TILO_RESULT_REFUSED);
        }
        break;
      }
      default:
        figures.requests += n.postKind == STRESS_REQUEST;
        figures.cancels += n.postKind == STRESS_CANCEL;
        figures.releases += n.postKind == STRESS_RELEASE;
        EXPECT_EQ(n.result, TILO_RESULT_DONE) << "post kind " << n.postKind;
    }
  }

  StressBoard m_board{};
  std::mutex m_mutex;
  std::vector<StressNote> m_notes;
};

void Install(PluginHost& host, Board& board, const std::vector<Copy>& copies, uint32_t seed) {
  for (size_t i = 0; i < copies.size(); ++i) {
    const Copy& copy = copies[i];
    char config[512];
    snprintf(
        config, sizeof config, "board %p index %zu id %u acceptsRead %d acceptsWrite %d seed %u ",
        static_cast<void*>(board.get()), i, copy.id, copy.acceptsRead, copy.acceptsWrite, seed);
    std::string text = config + copy.actions;
    for (int m = 0; m < TILO_INTEREST_MASK_COUNT; ++m) {
      text += " mask" + std::to_string(m) + " " + std::to_string(copy.masks[m]);
    }
    host.Add(copy.name, text, "stress");
  }
}

void Print(const char* title, const Board::Figures& f) {
  printf(
      "%s: %zu posts (%zu accepted, %zu refused at stop), %zu deliveries, %zu requests, %zu "
      "reads, %zu answers, %zu cancels, %zu releases not held, %zu stray answers, %zu stream "
      "refusals\n",
      title, f.posts, f.accepted, f.refusedAtStop, f.deliveries, f.requests, f.reads, f.answers,
      f.cancels, f.releases, f.strayAnswers, f.streamRefusals);
}

TEST(Stress, EveryPostIsAccountedForAndEveryBufferFreed) {
  Board board;
  {
    PluginHost host;
    int threads = ThreadCount();
    Install(host, board, kCopies, 1);
    host.Start();
    // Now and then one payload copy fails, as when memory is short.
    int copyFailures = 0;
    for (auto end = std::chrono::steady_clock::now() +
                    std::chrono::seconds(EnvOr("TILO_STRESS_SECONDS", 2));
         std::chrono::steady_clock::now() < end; ++copyFailures) {
      payload::FailNextCopiesForTest(1);
      std::this_thread::sleep_for(20ms);
    }
    payload::FailNextCopiesForTest(0);
    board.Quiet();
    ASSERT_TRUE(WaitUntil([&] { return board.Active() == 0; }, 60s)) << "posters never ended";
    // Everything accepted is delivered before the stop, so every delivery is due.
    size_t previous = 0;
    int calm = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          size_t now = board.NoteCount();
          calm = now == previous ? calm + 1 : 0;
          previous = now;
          return calm == 3;
        },
        60s));
    std::this_thread::sleep_for(300ms);
    host.Stop();
    Board::Figures figures = board.Check(kCopies, UINT64_MAX, true, copyFailures);
    printf("%d payload copies made to fail: %zu posts refused for memory, %zu Reads skipped\n",
           copyFailures, figures.noMemory, figures.readsSkipped);
    Print("stress", figures);
    EXPECT_GT(figures.deliveries, 0u);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, 5s))
        << ThreadCount() << " threads left, " << threads << " before";
  }
}

// Fresh Cores start and stop one after another while the plug-ins post all the time: posts
// refused at the stop get code 1, events still queued at the stop are dropped and freed, and
// nothing that was delivered was delivered twice or out of order.
TEST(Stress, StartAndStopWhilePosting) {
  int64_t blocks = payload::LiveBlocks();
  int cycles = EnvOr("TILO_STRESS_CYCLES", 12);
  std::mt19937 random(7);
  Board::Figures total;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    Board board;
    {
      PluginHost host;
      int threads = ThreadCount();
      Install(host, board, kCopies, static_cast<uint32_t>(cycle));
      host.Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
      uint64_t stopTicket = board.Tick();
      host.Stop();
      Board::Figures f = board.Check(kCopies, stopTicket, false);
      total.posts += f.posts;
      total.accepted += f.accepted;
      total.refusedAtStop += f.refusedAtStop;
      total.deliveries += f.deliveries;
      total.requests += f.requests;
      total.reads += f.reads;
      total.answers += f.answers;
      total.cancels += f.cancels;
      total.releases += f.releases;
      total.strayAnswers += f.strayAnswers;
      total.streamRefusals += f.streamRefusals;
      ASSERT_EQ(payload::LiveBlocks(), blocks) << "cycle " << cycle;
      ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, 5s))
          << "cycle " << cycle << ": " << ThreadCount() << " threads left, " << threads
          << " before";
    }
  }
  printf("%d start/stop cycles\n", cycles);
  Print("cycles", total);
}

}  // namespace
