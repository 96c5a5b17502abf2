// The routing benchmark. One run measures, on this machine, interleaved (A B C A B C ...):
//   core   events posted by a source plug-in through a real Core to N sink plug-ins;
//   zmq    the same work through ZeroMQ inproc PUB/SUB (one receiver thread polls N SUBs);
//   floor  the least work the design allows: one allocation and copy, a lock-free ring to one
//          thread drained in batches (spinning a while before it sleeps), N function calls into
//          the loaded sinks, and the copy handed back over a second ring to be freed by the
//          posting thread.
// All three are fed by the same thread of the source plug-in (bench_drive), all three run on
// the process's allocator (tcmalloc, which the core library links), and the same window of
// events in flight applies to each.
// plus requests against the floor of one thread per call, the latency of the event path against
// the cost of waking a sleeping thread, and start/stop with many plug-ins against dlopen.
// Ratios are what to compare: the machines are shared and noisy.
//
//   build/bench/route                    the full run (several minutes)
//   build/bench/route --quick            a smoke run with small counts
//   build/bench/route [--quick] SECTION  only delivery, touch (its touch mode), walk (the
//                                        delivery walk on one thread), latency, requests or
//                                        startup
//   build/bench/route profile [SIZE N]   the core alone, for a profiler (one cell when given)
//   build/bench/route profile SIZE N tap the same while a client watches every event (a tap on
//                                        the delivery path, drained by a thread of its own)
//   build/bench/route profile SIZE N floor  the floor alone, for a profiler
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "events/call_records.h"
#include "events/delivery_records.h"
#include "events/event_tap.h"
#include "events/route_table.h"
#include "events/router.h"
#include "events/router_test_peer.h"
#include "runtime/asymmetric_barrier.h"
#include "runtime/pt_basics.h"

namespace {

using Clock = std::chrono::steady_clock;

bool g_quick = false;
int Runs() {
  return g_quick ? 1 : 5;
}

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory since the last reset, in MiB.
void ResetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakMemoryMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

struct Summary {
  double median = 0, min = 0, max = 0;
};

Summary Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

double Percentile(std::vector<int64_t> samples, double p) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  return static_cast<double>(
      samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))]);
}

using PostFunction = int32_t (*)(void* context, const CoreEvent*, CoreEventResult*);
using ProgressFunction = uint64_t (*)(void* context);

// One loaded copy of the benchmark plug-in, reached through dlopen of the path the Core used.
struct Sink {
  void (*reset)(int mode, int sampling);
  int (*drive)(uint32_t size, int count, int window, PostFunction post, void* postContext,
               ProgressFunction progress, void* progressContext);
  uint64_t (*writes)();
  void (*count)();
  uint64_t (*reads)();
  int (*samples)(int64_t*, int);
  int32_t (*post)(const CoreEvent*, CoreEventResult*);
  PluginWriteEntry write;
  PluginReadEntry read;
};

Sink Bind(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    fprintf(stderr, "%s is not loaded\n", path.c_str());
    exit(1);
  }
  Sink sink;
  sink.reset = reinterpret_cast<void (*)(int, int)>(dlsym(handle, "bench_reset"));
  sink.writes = reinterpret_cast<uint64_t (*)()>(dlsym(handle, "bench_writes"));
  sink.count = reinterpret_cast<void (*)()>(dlsym(handle, "bench_count"));
  sink.reads = reinterpret_cast<uint64_t (*)()>(dlsym(handle, "bench_reads"));
  sink.samples = reinterpret_cast<int (*)(int64_t*, int)>(dlsym(handle, "bench_samples"));
  sink.post = reinterpret_cast<int32_t (*)(const CoreEvent*, CoreEventResult*)>(
      dlsym(handle, "bench_post"));
  sink.drive = reinterpret_cast<decltype(sink.drive)>(dlsym(handle, "bench_drive"));
  sink.write = reinterpret_cast<PluginWriteEntry>(dlsym(handle, "Write"));
  sink.read = reinterpret_cast<PluginReadEntry>(dlsym(handle, "Read"));
  dlclose(handle);
  return sink;
}

// A plug-in directory beside a pretend executable, with copies of the benchmark plug-in.
class Installation {
 public:
  Installation() {
    char pattern[] = "/tmp/tilo-bench-XXXXXX";
    m_dir = mkdtemp(pattern);
    std::filesystem::create_directory(m_dir + "/plugins");
  }
  ~Installation() { std::filesystem::remove_all(m_dir); }
  // A copy that accepts Read calls when `acceptsRead`, and Writes of every event unless it is
  // a pure source (`acceptsWrite` false), which the core then delivers nothing to.
  std::string Add(const std::string& name, uint32_t id, bool acceptsRead,
                  bool acceptsWrite = true) {
    std::string path = m_dir + "/plugins/" + name;
    std::filesystem::copy_file(BENCH_PLUGIN_PATH, path);
    std::ofstream(path + ".conf") << std::hex << id << " " << (acceptsRead ? 1 : 0) << " "
                                  << (acceptsWrite ? 1 : 0) << "\n";
    return path;
  }
  std::string Executable() const { return m_dir + "/tiloserver"; }

 private:
  std::string m_dir;
};

CoreEvent Event(uint32_t sender, const void* data, uint32_t size) {
  CoreEvent event;
  TiloEventInit(&event, sender, TILO_TYPE_SELECTOR_1, 1, data, size, 0);
  return event;
}

// Events in flight at most, for every system alike: enough that a system is measured by how
// fast it routes rather than by how fast it wakes after the driver waited, but never more than
// 64 MiB of payload (64 events of 1 MiB), far below the core's queue bound.
int WindowFor(uint32_t size) {
  return static_cast<int>(std::clamp<uint64_t>((uint64_t{64} << 20) / std::max(size, 1u), 1, 4096));
}
// Requests in flight at most, for the floor and the core alike. The core runs at most
// TILO_READ_CALLS_MAX Read calls of one plug-in at once and skips the Reads over it; a Read is
// counted when it returns, and its thread ends a moment later, so the window keeps well below the
// limit: a skipped Read would never be counted and the driver would wait for it for ever.
const int kRequestWindow = TILO_READ_CALLS_MAX / 2;

// How many events every sink has had, for the waiting driver: the least of their counts.
class Progress {
 public:
  explicit Progress(const std::vector<Sink>& sinks) : m_sinks(sinks) {}
  uint64_t Least() const {
    uint64_t least = UINT64_MAX;
    for (const Sink& sink : m_sinks) {
      least = std::min(least, sink.writes());
    }
    return least;
  }
  static uint64_t Least(void* self) { return static_cast<Progress*>(self)->Least(); }

 private:
  const std::vector<Sink>& m_sinks;
};

// Waits, yielding, until every sink has `count` writes.
void WaitForSinks(const std::vector<Sink>& sinks, uint64_t count) {
  Progress progress(sinks);
  while (progress.Least() < count) {
    std::this_thread::yield();
  }
}

struct Cell {
  double eventsPerSecond, cpuNsPerEvent, peakMb;
};

// Has the source plug-in's own thread post `count` events of `size` bytes with `post` (null:
// through the core's callback), at most WindowFor(size) in flight, and measures the delivery to
// every sink.
Cell Measure(const Sink& source, const std::vector<Sink>& sinks, int mode, uint32_t size, int count,
             PostFunction post = nullptr, void* postContext = nullptr) {
  for (const Sink& sink : sinks) {
    sink.reset(mode, 0);
  }
  Progress progress(sinks);
  ResetPeakMemory();
  double cpu = CpuSeconds();
  auto begin = Clock::now();
  if (source.drive(size, count, WindowFor(size), post, postContext, &Progress::Least, &progress) !=
      0) {
    fprintf(stderr, "the source plug-in could not start its thread\n");
    exit(1);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  double delivered = static_cast<double>(count) * sinks.size();
  return {delivered / seconds, (CpuSeconds() - cpu) * 1e9 / delivered, PeakMemoryMb()};
}

// ZeroMQ inproc PUB/SUB: one PUB, one SUB per sink, one receiver thread polling them all.
class ZmqRoute {
 public:
  explicit ZmqRoute(const std::vector<Sink>& sinks) : m_sinks(sinks) {
    m_context = zmq_ctx_new();
    m_pub = zmq_socket(m_context, ZMQ_PUB);
    int unlimited = 0;
    zmq_setsockopt(m_pub, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
    zmq_bind(m_pub, "inproc://route");
    for (size_t i = 0; i < sinks.size(); ++i) {
      void* sub = zmq_socket(m_context, ZMQ_SUB);
      zmq_setsockopt(sub, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
      zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
      zmq_connect(sub, "inproc://route");
      m_subs.push_back(sub);
    }
    // Subscriptions travel asynchronously: publish until every SUB has heard something.
    std::vector<bool> heard(m_subs.size(), false);
    while (std::count(heard.begin(), heard.end(), true) < static_cast<long>(heard.size())) {
      zmq_send(m_pub, "", 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (size_t i = 0; i < m_subs.size(); ++i) {
        char byte;
        while (zmq_recv(m_subs[i], &byte, 1, ZMQ_DONTWAIT) >= 0) {
          heard[i] = true;
        }
      }
    }
    m_receiver = std::thread(&ZmqRoute::Receive, this);
  }
  ~ZmqRoute() {
    m_stop = true;
    zmq_send(m_pub, "", 0, 0);
    m_receiver.join();
    for (void* sub : m_subs) {
      zmq_close(sub);
    }
    zmq_close(m_pub);
    zmq_ctx_term(m_context);
  }
  // One frame: the event record, then the payload, built with one copy. Driver thread.
  static int32_t Post(void* self, const CoreEvent* event, CoreEventResult* result) {
    uint32_t size = event->fields.dataSize;
    zmq_msg_t message;
    zmq_msg_init_size(&message, sizeof *event + size);
    char* frame = static_cast<char*>(zmq_msg_data(&message));
    memcpy(frame, event, sizeof *event);
    memcpy(frame + sizeof *event, event->fields.data, size);
    zmq_msg_send(&message, static_cast<ZmqRoute*>(self)->m_pub, 0);
    result->resultCode = TILO_RESULT_DONE;
    return 0;
  }

 private:
  void Receive() {
    std::vector<zmq_pollitem_t> items;
    for (void* sub : m_subs) {
      items.push_back({sub, 0, ZMQ_POLLIN, 0});
    }
    while (!m_stop) {
      zmq_poll(items.data(), static_cast<int>(items.size()), 100);
      for (size_t i = 0; i < items.size(); ++i) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        while (zmq_msg_recv(&message, m_subs[i], ZMQ_DONTWAIT) >= 0) {
          if (zmq_msg_size(&message) >= sizeof(CoreEvent)) {
            const char* frame = static_cast<const char*>(zmq_msg_data(&message));
            CoreEventFields fields;
            memcpy(&fields, frame + offsetof(CoreEvent, fields), sizeof fields);
            fields.data = fields.dataSize > 0 ? frame + sizeof(CoreEvent) : nullptr;
            WriteCall call = MakeWriteCall(fields);
            m_sinks[i].write(&call.args, &call.result);
          }
        }
        zmq_msg_close(&message);
      }
    }
  }

  const std::vector<Sink>& m_sinks;
  void* m_context;
  void* m_pub;
  std::vector<void*> m_subs;
  std::atomic<bool> m_stop{false};
  std::thread m_receiver;
};

size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) {
    p <<= 1;
  }
  return p;
}

// A lock-free ring of items between one producer thread and one consumer thread. Its capacity is
// a power of two, so a slot is found with a mask (a division per item cost the floor a fifth of
// its time at 64 B).
template <typename Item>
class Ring {
 public:
  explicit Ring(size_t capacity)
      : m_items(PowerOfTwoAtLeast(capacity)), m_mask(m_items.size() - 1) {}
  // Producer: false when the ring is full. The consumer sees the item at once, or, with
  // `publish` false, at the next Publish: a batch of items then costs the consumer's line one
  // store instead of one per item.
  bool Push(const Item& item, bool publish = true) {
    uint64_t head = m_staged;
    if (head - m_tailSeen >= m_items.size()) {
      m_tailSeen = m_tail.load(std::memory_order_acquire);
      if (head - m_tailSeen >= m_items.size()) {
        return false;
      }
    }
    m_items[head & m_mask] = item;
    m_staged = head + 1;
    if (publish) {
      Publish();
    }
    return true;
  }
  // Producer: makes every item pushed so far visible.
  void Publish() { m_head.store(m_staged, std::memory_order_release); }
  // Consumer: hands every item pushed so far to `take`, in order and in place, then frees their
  // slots. Returns how many there were.
  template <typename Take>
  size_t PopAll(Take take) {
    uint64_t tail = m_tail.load(std::memory_order_relaxed);
    uint64_t head = m_head.load(std::memory_order_acquire);
    for (uint64_t i = tail; i != head; ++i) {
      take(m_items[i & m_mask]);
    }
    m_tail.store(head, std::memory_order_release);
    return head - tail;
  }
  // Consumer: whether nothing is waiting (as of now).
  bool Empty() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_relaxed);
  }

 private:
  std::vector<Item> m_items;
  const uint64_t m_mask;
  alignas(64) std::atomic<uint64_t> m_head{0};
  uint64_t m_staged = 0;    // the producer's head, published or not
  uint64_t m_tailSeen = 0;  // the producer's last look at m_tail
  alignas(64) std::atomic<uint64_t> m_tail{0};
};

// The floor: the least work the design allows. A post copies the record and the payload into
// memory of its own and pushes the record's address on a lock-free ring to one thread. Up to
// kOwnBlockBytes of payload the record and the payload share one block (one allocation); a larger
// payload gets a block of exactly its size, as the core's copy does, so that it keeps the
// allocator's size class and alignment (a megabyte and a record in one block costs a large-span
// allocation every time), and the record a small block of its own. The delivering thread drains
// the ring in batches, calls the N sinks' Write with each event, and hands the blocks of a batch
// back together over a second ring; the posting thread frees what came back on its next post, so
// the allocator never frees across threads. The delivering thread spins a while when the ring is
// empty, then sleeps on a futex; a post wakes it only when it said it sleeps, and the barrier
// that makes that check sound is paid on the sleeping side (pt::LightBarrier, pt::HeavyBarrier).
// Post: the one driver thread; construction and destruction: the benchmark's thread.
class FloorRoute {
 public:
  explicit FloorRoute(const std::vector<Sink>& sinks)
      : m_sinks(sinks), m_thread(&FloorRoute::Drain, this) {}
  ~FloorRoute() {
    m_stop.store(true);
    m_sleeping.store(0);
    Wake();
    m_thread.join();
    FreeReturned();
    m_events.PopAll(FreeRecord);
  }
  static int32_t Post(void* self, const CoreEvent* event, CoreEventResult* result) {
    static_cast<FloorRoute*>(self)->Post(*event);
    result->resultCode = TILO_RESULT_DONE;
    return 0;
  }
  // Payloads up to this size share one block with their record.
  static constexpr uint32_t kOwnBlockBytes = 32 * 1024;

 private:
  // The delivering thread's spin before it sleeps: as long as the core's.
  static constexpr int kSpins = 256;
  static constexpr int kYields = 16;
  // Records in flight are bounded by the driver's window; the return ring takes twice the
  // delivery ring, so the delivering thread never finds it full (it would free the record itself).
  static constexpr size_t kCapacity = 8192;
  // How often a post frees the returned blocks, and how many blocks the delivering thread hands
  // back at once while its batches are smaller (at the end of every batch otherwise); sooner once
  // they hold kReturnBytes of payload, so that large blocks come back while the allocator can
  // still hand them out again warm.
  static constexpr uint64_t kReturnEvery = 32;
  static constexpr uint64_t kReturnBytes = 64 * 1024;

  void Post(const CoreEvent& event) {
    // Looks for returned blocks only every kReturnEvery posts: each look reads lines the
    // delivering thread writes, and a look per post moved them between the CPUs at every event.
    if (++m_postsSinceLook >= kReturnEvery || m_bytesSinceLook >= kReturnBytes) {
      FreeReturned();
      m_postsSinceLook = 0;
      m_bytesSinceLook = 0;
    }
    m_bytesSinceLook += event.fields.dataSize;
    uint32_t size = event.fields.dataSize;
    CoreEvent* record;
    void* copy;
    if (size <= kOwnBlockBytes) {
      record = static_cast<CoreEvent*>(malloc(sizeof(CoreEvent) + size));
      copy = record + 1;
    } else {
      record = static_cast<CoreEvent*>(malloc(sizeof(CoreEvent)));
      copy = malloc(size);
    }
    memcpy(copy, event.fields.data, size);
    *record = event;
    record->fields.data = copy;
    while (!m_events.Push(record)) {
      std::this_thread::yield();
    }
    pt::LightBarrier();
    if (m_sleeping.load(std::memory_order_relaxed) != 0) {
      m_sleeping.store(0, std::memory_order_relaxed);
      Wake();
    }
  }
  // Frees a record and its payload.
  static void FreeRecord(CoreEvent* record) {
    if (record->fields.data != record + 1) {
      free(const_cast<void*>(record->fields.data));
    }
    free(record);
  }
  void FreeReturned() { m_returned.PopAll(FreeRecord); }
  void Wake() {
    syscall(SYS_futex, reinterpret_cast<int*>(&m_sleeping), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
  }
  void Deliver(CoreEvent* record) {
    for (const Sink& sink : m_sinks) {
      WriteCall call = MakeWriteCall(record->fields);
      sink.write(&call.args, &call.result);
    }
    m_unpublishedBytes += record->fields.dataSize;
    if (!m_returned.Push(record, false)) {
      FreeRecord(record);
    }
  }
  void Drain() {
    for (;;) {
      size_t delivered = m_events.PopAll([this](CoreEvent* record) { Deliver(record); });
      m_unpublished += delivered;
      if (delivered != 0) {
        // A batch's blocks go back together, and never fewer than kReturnEvery at once unless
        // they hold kReturnBytes.
        if (m_unpublished >= kReturnEvery || m_unpublishedBytes >= kReturnBytes) {
          m_returned.Publish();
          m_unpublished = 0;
          m_unpublishedBytes = 0;
        }
        continue;
      }
      m_returned.Publish();
      m_unpublished = 0;
      m_unpublishedBytes = 0;
      if (m_stop.load()) {
        return;
      }
      for (int spin = 0; spin < kSpins && m_events.Empty(); ++spin) {
        pt::cpurelax();
      }
      // Then give the CPU away a few times before sleeping: the posting thread may only have
      // lost its CPU for a moment, and a thread that yields needs no wake-up.
      for (int yield = 0; yield < kYields && m_events.Empty(); ++yield) {
        std::this_thread::yield();
      }
      if (!m_events.Empty()) {
        continue;
      }
      m_sleeping.store(1, std::memory_order_relaxed);
      pt::HeavyBarrier();
      if (m_events.Empty() && !m_stop.load()) {
        syscall(SYS_futex, reinterpret_cast<int*>(&m_sleeping), FUTEX_WAIT_PRIVATE, 1, nullptr,
                nullptr, 0);
      }
      m_sleeping.store(0, std::memory_order_relaxed);
    }
  }

  const std::vector<Sink>& m_sinks;
  // The posting thread's: posts and payload bytes since it last looked for returned blocks.
  uint64_t m_postsSinceLook = 0;
  uint64_t m_bytesSinceLook = 0;
  // The delivering thread's: blocks returned and not yet published, and their payload bytes.
  uint64_t m_unpublished = 0;
  uint64_t m_unpublishedBytes = 0;
  Ring<CoreEvent*> m_events{kCapacity};
  Ring<CoreEvent*> m_returned{2 * kCapacity};
  // 1 while the delivering thread sleeps or is about to; the futex word.
  alignas(64) std::atomic<int> m_sleeping{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// No transport at all: a post counts the event as delivered at every sink, in place, and
// returns. What the driver costs by itself: every system is measured through the same driver, so
// it must run several times faster than the floor, or the table measures the driver.
class NullRoute {
 public:
  explicit NullRoute(const std::vector<Sink>& sinks) : m_sinks(sinks) {}
  static int32_t Post(void* self, const CoreEvent*, CoreEventResult* result) {
    for (const Sink& sink : static_cast<NullRoute*>(self)->m_sinks) {
      sink.count();
    }
    result->resultCode = TILO_RESULT_DONE;
    return 0;
  }

 private:
  const std::vector<Sink>& m_sinks;
};

// The floor's work on one thread, without the hand-over: per event, the floor's allocation and
// copy of the record and the payload, the N Writes, the free. The floor runs the two halves on two
// threads and cannot beat this by much; how far it stays behind is what the hand-over costs.
Cell SingleThreadLoop(const std::vector<Sink>& sinks, int mode, uint32_t size, int count) {
  for (const Sink& sink : sinks) {
    sink.reset(mode, 0);
  }
  std::vector<char> payload(std::max(size, 1u), 'x');
  CoreEvent event = Event(0x10, payload.data(), size);
  double cpu = CpuSeconds();
  auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    CoreEvent* record;
    void* copy;
    if (size <= FloorRoute::kOwnBlockBytes) {
      record = static_cast<CoreEvent*>(malloc(sizeof(CoreEvent) + size));
      copy = record + 1;
    } else {
      record = static_cast<CoreEvent*>(malloc(sizeof(CoreEvent)));
      copy = malloc(size);
    }
    memcpy(copy, payload.data(), size);
    *record = event;
    record->fields.data = copy;
    for (const Sink& sink : sinks) {
      WriteCall call = MakeWriteCall(record->fields);
      sink.write(&call.args, &call.result);
    }
    if (copy != record + 1) {
      free(copy);
    }
    free(record);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  double delivered = static_cast<double>(count) * sinks.size();
  return {delivered / seconds, (CpuSeconds() - cpu) * 1e9 / delivered, 0};
}

// A started Core over a source and `sinks` sink plug-ins (and, for requests, readers).
class CoreRoute {
 public:
  CoreRoute(int sinks, int readers) {
    // Only the sinks receive: ZeroMQ and the floor deliver to them alone.
    std::string source = m_install.Add("source.so", 0x10, false, false);
    for (int i = 0; i < sinks; ++i) {
      m_sinkPaths.push_back(m_install.Add("sink" + std::to_string(i) + ".so", 0x100 + i, false));
    }
    for (int i = 0; i < readers; ++i) {
      m_readerPaths.push_back(m_install.Add("reader" + std::to_string(i) + ".so", 0x200 + i, true));
    }
    m_core = std::make_unique<Core>(wxFileName(m_install.Executable()));
    m_core->Start();
    m_source = Bind(source);
    for (const std::string& path : m_sinkPaths) {
      m_sinks.push_back(Bind(path));
    }
    for (const std::string& path : m_readerPaths) {
      m_readers.push_back(Bind(path));
    }
    // Each reader gets one initial Read per start; let it pass before anything is counted.
    for (const Sink& reader : m_readers) {
      while (reader.reads() < 1) {
        std::this_thread::yield();
      }
    }
  }
  ~CoreRoute() { m_core->Stop(); }
  Core& core() { return *m_core; }
  // A post that the queue's bound refuses (a full window of 1 MiB events can reach it) is
  // posted again once delivery has made room, as a plug-in that keeps its events would.
  void Post(const std::vector<char>& payload, uint32_t sender = 0x10) {
    CoreEvent event = Event(sender, payload.empty() ? nullptr : payload.data(), payload.size());
    CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
    m_source.post(&event, &result);
    while (result.resultCode == TILO_RESULT_NO_MEMORY) {
      std::this_thread::yield();
      m_source.post(&event, &result);
    }
  }
  const Sink& source() const { return m_source; }
  const std::vector<Sink>& sinks() const { return m_sinks; }
  const std::vector<Sink>& readers() const { return m_readers; }

 private:
  Installation m_install;
  std::vector<std::string> m_sinkPaths, m_readerPaths;
  std::unique_ptr<Core> m_core;
  Sink m_source;
  std::vector<Sink> m_sinks, m_readers;
};

// Enough events that a run lasts tens of milliseconds or more at every size; in checksum mode,
// where every sink reads every byte, no more than 512 MiB read in all.
int CountFor(uint32_t size, int mode, int sinks) {
  uint64_t bytes = mode == 0 ? uint64_t{1} << 30 : (uint64_t{512} << 20) / sinks;
  int count = static_cast<int>(std::clamp<uint64_t>(bytes / size, 64, 200000));
  return g_quick ? std::max(count / 50, 20) : count;
}

void DeliveryTable(bool touchOnly) {
  const char* modes[] = {"touch", "checksum"};
  printf(
      "\n== Event delivery: delivered events/s (median of %d, [min-max]), CPU ns per delivered"
      " event, peak MiB\n"
      "   floor ns: the floor's wall time per delivered event; loop ns: the floor's work on one"
      " thread (flr/loop: how much the hand-over costs);\n"
      "   drv/flr: the driver alone (a post that only counts the event at the sinks) against the"
      " floor (below 3, the driver bounds the table)\n",
      Runs());
  printf(
      "%-8s %7s %3s | %-26s %-26s %-26s | %8s %8s | %8s %8s %8s %7s | %6s %6s %6s | %5s %5s %5s\n",
      "mode", "payload", "N", "core", "zmq", "floor", "core/zmq", "core/flr", "floor ns", "loop ns",
      "flr/loop", "drv/flr", "cpu:c", "cpu:z", "cpu:f", "mb:c", "mb:z", "mb:f");
  enum { kCore, kZmq, kFloor, kNull, kLoop, kSystems };
  for (int mode = 0; mode < (touchOnly ? 1 : 2); ++mode) {
    for (int n : {1, 4, 16}) {
      CoreRoute core(n, 0);
      for (uint32_t size : {64u, 4096u, 65536u, 1048576u}) {
        int count = CountFor(size, mode, n);
        std::vector<Cell> cells[kSystems];
        for (int run = 0; run < Runs(); ++run) {
          cells[kCore].push_back(Measure(core.source(), core.sinks(), mode, size, count));
          {
            ZmqRoute zmq(core.sinks());
            cells[kZmq].push_back(
                Measure(core.source(), core.sinks(), mode, size, count, &ZmqRoute::Post, &zmq));
          }
          {
            FloorRoute floor(core.sinks());
            cells[kFloor].push_back(
                Measure(core.source(), core.sinks(), mode, size, count, &FloorRoute::Post, &floor));
          }
          NullRoute null(core.sinks());
          cells[kNull].push_back(
              Measure(core.source(), core.sinks(), mode, size, count, &NullRoute::Post, &null));
          cells[kLoop].push_back(SingleThreadLoop(core.sinks(), mode, size, count));
        }
        Summary rate[kSystems], cpu[kSystems], mb[kSystems];
        for (int s = 0; s < kSystems; ++s) {
          std::vector<double> r, c, m;
          for (const Cell& cell : cells[s]) {
            r.push_back(cell.eventsPerSecond);
            c.push_back(cell.cpuNsPerEvent);
            m.push_back(cell.peakMb);
          }
          rate[s] = Summarize(r);
          cpu[s] = Summarize(c);
          mb[s] = Summarize(m);
        }
        char text[3][64];
        for (int s = 0; s < 3; ++s) {
          snprintf(text[s], sizeof text[s], "%.3gM [%.3g-%.3g]", rate[s].median / 1e6,
                   rate[s].min / 1e6, rate[s].max / 1e6);
        }
        printf(
            "%-8s %7u %3d | %-26s %-26s %-26s | %8.2f %8.2f | %8.1f %8.1f %8.2f %7.1f | %6.0f "
            "%6.0f "
            "%6.0f | %5.0f %5.0f %5.0f\n",
            modes[mode], size, n, text[0], text[1], text[2], rate[kCore].median / rate[kZmq].median,
            rate[kCore].median / rate[kFloor].median, 1e9 / rate[kFloor].median,
            1e9 / rate[kLoop].median, rate[kLoop].median / rate[kFloor].median,
            rate[kNull].median / rate[kFloor].median, cpu[kCore].median, cpu[kZmq].median,
            cpu[kFloor].median, mb[kCore].median, mb[kZmq].median, mb[kFloor].median);
        fflush(stdout);
      }
    }
  }
}

// Drains a tap on every delivered event every millisecond, as the endpoint's stream would.
class TapReader {
 public:
  explicit TapReader(TapHub& hub) : m_hub(hub), m_tap(hub.Attach(TapFilter{})) {
    m_thread = std::thread([this] {
      std::vector<TapRecord> records;
      while (!m_stop.load()) {
        records.clear();
        m_tap->Take(&records, SIZE_MAX);
        m_read += records.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~TapReader() {
    m_stop = true;
    m_thread.join();
    printf("tap: %llu events read, %llu dropped\n", static_cast<unsigned long long>(m_read),
           static_cast<unsigned long long>(m_tap->Dropped()));
    m_hub.Detach(m_tap);
  }

 private:
  TapHub& m_hub;
  EventTap* m_tap;
  std::atomic<bool> m_stop{false};
  uint64_t m_read = 0;
  std::thread m_thread;
};

// One system alone (the core, or with `floor` the floor), touch mode, for a profiler: a few
// seconds per cell; every cell of 64 B and 4 KiB with N = 1 and 16, or the one cell asked for.
// With `tapped`, the core while a tap watches every event.
void ProfileRun(uint32_t onlySize, int onlyN, bool floor, bool tapped) {
  std::vector<int> sinkCounts = onlyN > 0 ? std::vector<int>{onlyN} : std::vector<int>{1, 16};
  std::vector<uint32_t> sizes =
      onlySize > 0 ? std::vector<uint32_t>{onlySize} : std::vector<uint32_t>{64, 4096};
  for (int n : sinkCounts) {
    CoreRoute core(n, 0);
    std::unique_ptr<TapReader> tap;
    if (tapped) {
      tap = std::make_unique<TapReader>(core.core().Taps());
    }
    for (uint32_t size : sizes) {
      int count = std::min<int>(4000000 / n, CountFor(size, 0, n) * 20);
      Cell cell;
      if (floor) {
        FloorRoute route(core.sinks());
        cell = Measure(core.source(), core.sinks(), 0, size, count, &FloorRoute::Post, &route);
      } else {
        cell = Measure(core.source(), core.sinks(), 0, size, count);
      }
      printf("%s, touch, %u B, N = %d: %.3gM delivered events/s, %.0f CPU ns per event\n",
             floor    ? "floor"
             : tapped ? "core watched by a tap"
                      : "core",
             size, n, cell.eventsPerSecond / 1e6, cell.cpuNsPerEvent);
    }
  }
}

// The delivery walk alone, on this thread: a Router whose delivery thread never starts is handed
// a batch of queued events and walks it (every receiver called, holds, progress marks, counters,
// the buffer handed back), against the plainest loop over the same records calling the same
// sinks' Write. Both are timed in this thread's CPU time, the posts and the frees outside the
// clock, so another process on the machine changes the figures far less than it changes those
// of two threads handing events across. Per Write: CPU time over events times receivers.
class WalkBench {
 public:
  explicit WalkBench(int sinks) : m_router(m_routes) {
    for (int i = 0; i < sinks; ++i) {
      uint32_t id = 0x100 + i;
      std::string path = m_install.Add("walk" + std::to_string(i) + ".so", id, false);
      m_handles.push_back(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
      m_sinks.push_back(Bind(path));
      m_sinks.back().reset(kModeTouch, 0);
      auto route = std::make_unique<PluginRoute>();
      route->info.pluginId = id;
      route->info.acceptsWrite = 1;
      route->info.interestMask[1] = 0xFFFFFFFFu;
      route->write = m_sinks.back().write;
      route->fileName = "walk" + std::to_string(i) + ".so";
      route->counters = m_router.Counters().Register(id, route->fileName.ToStdString());
      m_list.push_back(route.get());
      m_owned.push_back(std::move(route));
    }
    m_routes.Publish(m_list);
    m_router.Open();
  }
  ~WalkBench() {
    m_router.StopDelivery();
    m_router.StopAccepting();
    m_router.FreeWhatIsLeft();
    m_routes.Clear();
    for (void* handle : m_handles) {
      dlclose(handle);
    }
  }
  // CPU ns per post and per Write of `rounds` batches of `batch` events of `size` bytes.
  struct Cost {
    double postNs, writeNs;
  };
  Cost Core(uint32_t size, int batch, int rounds) {
    std::vector<char> payload(size, 'w');
    int64_t cpu = 0, posting = 0;
    for (int round = 0; round < rounds; ++round) {
      int64_t posted = ThreadCpuNs();
      for (int i = 0; i < batch; ++i) {
        CoreEvent event = Event(0x10, payload.data(), size);
        CoreEventResult result{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, 0};
        m_router.PostEvent(event, result);
        if (result.resultCode != TILO_RESULT_DONE) {
          fprintf(stderr, "walk: a post was refused (%d)\n", result.resultCode);
          exit(1);
        }
      }
      int64_t begin = ThreadCpuNs();
      posting += begin - posted;
      uint64_t delivered = RouterTestPeer::DeliverQueued(m_router);
      cpu += ThreadCpuNs() - begin;
      if (delivered != static_cast<uint64_t>(batch)) {
        fprintf(stderr, "walk: %llu of %d delivered\n", static_cast<unsigned long long>(delivered),
                batch);
        exit(1);
      }
    }
    return Per(posting, cpu, batch, rounds);
  }
  // The same records, copied as a post copies them (one allocation and copy, nothing else),
  // walked by the plainest loop.
  Cost Floor(uint32_t size, int batch, int rounds) {
    std::vector<char> payload(size, 'w');
    std::vector<CoreEvent*> records(batch);
    int64_t cpu = 0, posting = 0;
    for (int round = 0; round < rounds; ++round) {
      int64_t posted = ThreadCpuNs();
      for (CoreEvent*& record : records) {
        record = static_cast<CoreEvent*>(malloc(sizeof(CoreEvent) + size));
        memcpy(record + 1, payload.data(), size);
        *record = Event(0x10, record + 1, size);
      }
      int64_t begin = ThreadCpuNs();
      posting += begin - posted;
      for (const CoreEvent* record : records) {
        for (const Sink& sink : m_sinks) {
          WriteCall call = MakeWriteCall(record->fields);
          sink.write(&call.args, &call.result);
        }
      }
      cpu += ThreadCpuNs() - begin;
      for (CoreEvent* record : records) {
        free(record);
      }
    }
    return Per(posting, cpu, batch, rounds);
  }

 private:
  static constexpr int kModeTouch = 0;
  Cost Per(int64_t posting, int64_t walking, int batch, int rounds) const {
    double events = static_cast<double>(batch) * rounds;
    return {static_cast<double>(posting) / events,
            static_cast<double>(walking) / (events * static_cast<double>(m_sinks.size()))};
  }
  static int64_t ThreadCpuNs() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  }

  Installation m_install;
  std::vector<void*> m_handles;
  std::vector<Sink> m_sinks;
  std::vector<std::unique_ptr<PluginRoute>> m_owned;
  RouteTable::List m_list;
  RouteTable m_routes;
  Router m_router;
};

// The delivery walk's cost per Write beside the floor's, at 64 B and 4 KiB with 1, 4 and 16
// receivers: median of interleaved runs.
void WalkTable() {
  printf("\nDelivery walk, CPU ns per Write on the delivering thread (median of %d interleaved)\n",
         Runs());
  const int batch = 1024, rounds = g_quick ? 20 : 200;
  for (uint32_t size : {64u, 4096u}) {
    for (int n : {1, 4, 16}) {
      WalkBench walk(n);
      std::vector<double> core, floor, corePost, floorPost;
      walk.Core(size, batch, 5);  // warm: the allocator, the caches, the returns list
      for (int run = 0; run < Runs(); ++run) {
        WalkBench::Cost c = walk.Core(size, batch, rounds / n + 1);
        WalkBench::Cost f = walk.Floor(size, batch, rounds / n + 1);
        core.push_back(c.writeNs);
        floor.push_back(f.writeNs);
        corePost.push_back(c.postNs);
        floorPost.push_back(f.postNs);
      }
      double c = Summarize(core).median, f = Summarize(floor).median;
      double cp = Summarize(corePost).median, fp = Summarize(floorPost).median;
      printf(
          "%5u B, N = %2d: core walk %.1f ns per Write, floor %.1f ns; core / floor %.2f | post "
          "%.0f ns, floor's copy %.0f ns\n",
          size, n, c, f, c / f, cp, fp);
    }
  }
}

// The cost of waking a thread that sleeps on a condition variable, post to running.
double WakeCostNs() {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<int64_t> posted{0};
  std::vector<int64_t> samples;
  bool stop = false;
  int rounds = g_quick ? 200 : 2000;
  std::atomic<int> done{0};
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (int i = 0; i < rounds; ++i) {
      wake.wait(lock, [&] { return posted.load() != 0 || stop; });
      samples.push_back(NowNs() - posted.exchange(0));
      done = i + 1;
    }
  });
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it fall asleep
    {
      std::lock_guard<std::mutex> lock(mutex);
      posted = NowNs();
    }
    wake.notify_one();
    while (done.load() <= i) {
      std::this_thread::yield();
    }
  }
  sleeper.join();
  return Percentile(samples, 0.5);
}

// Posts 64-byte events every `interval` ns through `core` and returns the latencies, post to the
// start of Write, that its one sink measured.
std::vector<int64_t> PacedLatencies(CoreRoute& core, int64_t interval) {
  const Sink& sink = core.sinks()[0];
  sink.reset(0, 1);
  int samplesWanted = g_quick ? 500 : 5000;
  std::vector<char> payload(64);
  int64_t next = NowNs();
  for (int i = 0; i < samplesWanted; ++i) {
    next += interval;
    // Yield while waiting: a busy pacer would keep the CPU that the woken delivery thread
    // is often placed on.
    while (NowNs() < next) {
      std::this_thread::yield();
    }
    int64_t stamp = NowNs();
    memcpy(payload.data(), &stamp, sizeof stamp);
    core.Post(payload);
  }
  WaitForSinks(core.sinks(), samplesWanted);
  std::vector<int64_t> samples(samplesWanted);
  samples.resize(sink.samples(samples.data(), samplesWanted));
  return samples;
}

void LatencyTable() {
  printf("\n== Event latency, post to start of Write (N = 1, 64 B)\n");
  CoreRoute core(1, 0);
  int count = g_quick ? 2000 : 20000;
  Cell max = Measure(core.source(), core.sinks(), 0, 64, count);
  double wake = WakeCostNs();
  printf("max rate %.3gM events/s; waking a sleeping thread: p50 %.0f ns\n",
         max.eventsPerSecond / 1e6, wake);
  for (double load : {0.1, 0.5}) {
    std::vector<int64_t> samples =
        PacedLatencies(core, static_cast<int64_t>(1e9 / (max.eventsPerSecond * load)));
    double p50 = Percentile(samples, 0.5);
    printf("%3.0f%% load: p50 %.0f ns, p99 %.0f ns; p50 / wake cost %.2f\n", load * 100, p50,
           Percentile(samples, 0.99), p50 / wake);
  }
  // The loads above are shares of a maximum that differs from build to build and run to run;
  // fixed intervals compare builds at the same pacing.
  for (int64_t interval : {5000, 20000}) {
    std::vector<int64_t> samples = PacedLatencies(core, interval);
    double p50 = Percentile(samples, 0.5);
    printf("posts every %2lld us: p50 %.0f ns, p99 %.0f ns; p50 / wake cost %.2f\n",
           static_cast<long long>(interval / 1000), p50, Percentile(samples, 0.99), p50 / wake);
  }
}

// The floor of a request: what any design pays for a Read on a thread of its own, and nothing
// else. Per request and reader, one copy of the payload and one detached thread that calls the
// reader's Read with it, frees the copy and ends.
class FloorRequests {
 public:
  explicit FloorRequests(const std::vector<Sink>& readers) : m_readers(readers) {}
  void Post(const std::vector<char>& payload) {
    for (const Sink& reader : m_readers) {
      auto* call = new Call{reader.read, malloc(std::max<size_t>(payload.size(), 1)),
                            static_cast<uint32_t>(payload.size())};
      memcpy(call->copy, payload.data(), payload.size());
      pthread_t thread;
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
      if (pthread_create(&thread, &attributes, &FloorRequests::Run, call) != 0) {
        fprintf(stderr, "requests: no thread for the floor\n");
        exit(1);
      }
      pthread_attr_destroy(&attributes);
    }
  }

 private:
  struct Call {
    PluginReadEntry read;
    void* copy;
    uint32_t size;
  };
  static void* Run(void* arg) {
    auto* call = static_cast<Call*>(arg);
    ReadArgs args = MakeReadArgs(call->size, call->copy, 0);
    ReadResult result = MakeReadResult();
    call->read(&args, &result);
    free(call->copy);
    delete call;
    return nullptr;
  }
  const std::vector<Sink>& m_readers;
};

// Posts `count` requests of `size` bytes with `post`, at most kRequestWindow in flight (or, with
// `pacedNs`, one every `pacedNs`), and waits for every reader's Read of each. Read calls per
// second over all readers; the readers' post-to-Read samples are added to `latency`.
template <typename PostRequest>
double MeasureRequests(const std::vector<Sink>& readers, uint32_t size, int count, int64_t pacedNs,
                       PostRequest post, std::vector<int64_t>* latency) {
  for (const Sink& reader : readers) {
    reader.reset(0, 1);
  }
  auto reads = [&] {
    uint64_t least = UINT64_MAX;
    for (const Sink& reader : readers) {
      least = std::min(least, reader.reads());
    }
    return least;
  };
  std::vector<char> payload(std::max<uint32_t>(size, 8));
  auto begin = Clock::now();
  int64_t next = NowNs();
  for (int i = 0; i < count; ++i) {
    if (pacedNs > 0) {
      while (NowNs() < next) {
        std::this_thread::yield();
      }
      next += pacedNs;
    }
    while (static_cast<int64_t>(i - reads()) >= kRequestWindow) {
      std::this_thread::yield();
    }
    int64_t stamp = NowNs();
    memcpy(payload.data(), &stamp, sizeof stamp);
    post(payload);
  }
  while (reads() < static_cast<uint64_t>(count)) {
    std::this_thread::yield();
  }
  double rate = static_cast<double>(count) * static_cast<double>(readers.size()) /
                std::chrono::duration<double>(Clock::now() - begin).count();
  for (const Sink& reader : readers) {
    std::vector<int64_t> samples(count);
    samples.resize(reader.samples(samples.data(), count));
    latency->insert(latency->end(), samples.begin(), samples.end());
  }
  return rate;
}

// Requests through the core against the floor of a copy and a thread per Read, posted by one
// thread at most kRequestWindow in flight, to the same reader plug-ins; runs interleaved. Then
// one request per millisecond: the post-to-Read latency of a request that finds everything idle.
void RequestTable() {
  printf(
      "\n== Requests: one Read per matching plug-in, each on its own thread (median of %d "
      "interleaved)\n",
      Runs());
  printf(
      "   floor: per request and reader one payload copy and one detached thread calling the "
      "same Read\n");
  const int count = g_quick ? 200 : 5000;
  for (uint32_t size : {64u, 65536u}) {
    for (int readers : {1, 4}) {
      CoreRoute core(0, readers);
      FloorRequests floor(core.readers());
      std::vector<double> coreRates, floorRates;
      std::vector<int64_t> coreLatency, floorLatency;
      for (int run = 0; run < Runs(); ++run) {
        coreRates.push_back(MeasureRequests(
            core.readers(), size, count, 0,
            [&](const std::vector<char>& payload) { core.Post(payload, 0); }, &coreLatency));
        floorRates.push_back(MeasureRequests(
            core.readers(), size, count, 0,
            [&](const std::vector<char>& payload) { floor.Post(payload); }, &floorLatency));
      }
      double c = Summarize(coreRates).median, f = Summarize(floorRates).median;
      printf(
          "%5u B, %d reader%s: core %.0f Reads/s, floor %.0f; core / floor %.2f | post to Read "
          "p50 core %.0f us, floor %.0f us\n",
          size, readers, readers > 1 ? "s" : " ", c, f, c / f, Percentile(coreLatency, 0.5) / 1e3,
          Percentile(floorLatency, 0.5) / 1e3);
    }
  }
  CoreRoute core(0, 1);
  FloorRequests floor(core.readers());
  std::vector<int64_t> coreLatency, floorLatency;
  const int paced = g_quick ? 100 : 1000;
  for (int run = 0; run < Runs(); ++run) {
    MeasureRequests(
        core.readers(), 64, paced, 1000000,
        [&](const std::vector<char>& payload) { core.Post(payload, 0); }, &coreLatency);
    MeasureRequests(
        core.readers(), 64, paced, 1000000,
        [&](const std::vector<char>& payload) { floor.Post(payload); }, &floorLatency);
  }
  double c = Percentile(coreLatency, 0.5), f = Percentile(floorLatency, 0.5);
  printf(
      "one request per ms, 64 B, 1 reader: post to Read p50 core %.0f us, floor %.0f us; core / "
      "floor %.2f; p99 core %.0f us, floor %.0f us\n",
      c / 1e3, f / 1e3, c / f, Percentile(coreLatency, 0.99) / 1e3,
      Percentile(floorLatency, 0.99) / 1e3);
}

void StartupTable() {
  printf("\n== Start and stop with many plug-ins (median of %d)\n", Runs());
  for (int plugins : {1, 100, 1000}) {
    if (g_quick && plugins == 1000) {
      continue;
    }
    Installation install;
    std::vector<std::string> paths;
    for (int i = 0; i < plugins; ++i) {
      paths.push_back(install.Add("p" + std::to_string(i) + ".so", 0x1000 + i, false));
    }
    std::vector<double> start, stop, floor, kept;
    for (int run = 0; run < Runs(); ++run) {
      Core core{wxFileName(install.Executable())};
      auto t0 = Clock::now();
      core.Start();
      auto t1 = Clock::now();
      core.Stop();
      auto t2 = Clock::now();
      start.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      stop.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      auto f0 = Clock::now();
      for (const std::string& path : paths) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        for (const char* symbol :
             {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"}) {
          dlsym(handle, symbol);
        }
        dlclose(handle);
      }
      floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
      // The same with every file kept open until all are loaded, as the core must: each dlopen
      // then also walks the list of objects already loaded.
      std::vector<void*> handles;
      auto k0 = Clock::now();
      for (const std::string& path : paths) {
        handles.push_back(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        for (const char* symbol :
             {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"}) {
          dlsym(handles.back(), symbol);
        }
      }
      kept.push_back(std::chrono::duration<double, std::milli>(Clock::now() - k0).count());
      for (void* handle : handles) {
        dlclose(handle);
      }
    }
    double s = Summarize(start).median, f = Summarize(floor).median, k = Summarize(kept).median;
    printf(
        "%4d plug-ins: Start %.2f ms, Stop %.2f ms, dlopen floor %.2f ms; Start / floor %.2f; "
        "floor keeping all open %.2f ms, Start / that %.2f\n",
        plugins, s, Summarize(stop).median, f, s / f, k, s / k);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      g_quick = true;
    } else {
      sections.push_back(argv[i]);
    }
  }
  auto wanted = [&](const char* section) {
    return sections.empty() ||
           std::find(sections.begin(), sections.end(), section) != sections.end();
  };
  wxInitializer wx;
  wxLog::EnableLogging(false);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("tiloserver routing benchmark%s\n", g_quick ? " (quick)" : "");
  auto profile = std::find(sections.begin(), sections.end(), "profile");
  if (profile != sections.end()) {
    // "profile SIZE N [floor|tap]": that one cell.
    bool cell = sections.end() - profile >= 3;
    bool floor = std::find(profile, sections.end(), "floor") != sections.end();
    ProfileRun(cell ? static_cast<uint32_t>(std::stoul(profile[1])) : 0,
               cell ? std::stoi(profile[2]) : 0, floor,
               sections.end() - profile >= 4 && profile[3] == "tap");
    return 0;
  }
  if (wanted("delivery") || wanted("touch")) {
    DeliveryTable(!wanted("delivery"));
  }
  if (wanted("walk")) {
    WalkTable();
  }
  if (wanted("latency")) {
    LatencyTable();
  }
  if (wanted("requests")) {
    RequestTable();
  }
  if (wanted("startup")) {
    StartupTable();
  }
  return 0;
}
