// The example plug-ins, loaded from their built libraries and driven entry by entry as the core
// drives them, with a stand-in for the core's callback that records what they post.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host_services.h"
#include "tiloserver/tilo_plugin.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;

// A record as the core hands it over: zeroed, with its size and version set.
template <typename Record>
Record MakeRecord(uint32_t version = TILO_RECORD_VERSION) {
  Record record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.version = version;
  return record;
}

// One post that reached the callback, copied while the call lasted.
struct Post {
  uint32_t size;
  uint32_t version;
  CoreEventFields fields;  // `data` points into the poster's memory: use `payload`
  std::string payload;
  std::thread::id thread;
  steady_clock::time_point time;
};

// What the plug-ins under test post. The callback has no context argument, so it is one object
// for the whole test binary, reset by each test.
class PostRecorder {
 public:
  // Starts over; posts from the `refuseFrom`-th on (counting from 1) are answered with
  // TILO_RESULT_REFUSED, those before with TILO_RESULT_DONE.
  void Reset(size_t refuseFrom) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posts.clear();
    m_refuseFrom = refuseFrom;
  }

  int32_t Record(const CoreEvent* event, CoreEventResult* result) {
    Post post;
    post.size = event->size;
    post.version = event->version;
    post.fields = event->fields;
    post.payload.assign(static_cast<const char*>(event->fields.data), event->fields.dataSize);
    post.thread = std::this_thread::get_id();
    post.time = steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posts.push_back(post);
    result->resultCode = m_posts.size() >= m_refuseFrom ? TILO_RESULT_REFUSED : TILO_RESULT_DONE;
    m_changed.notify_all();
    return 0;
  }

  // Waits until `count` posts arrived, at most `timeout`.
  bool WaitFor(size_t count, steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_posts.size() >= count; });
  }

  std::vector<Post> Posts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Post> m_posts;
  size_t m_refuseFrom = 0;
};

PostRecorder g_recorder;

int32_t RecordPost(const CoreEvent* event, CoreEventResult* result) {
  return g_recorder.Record(event, result);
}

// A plug-in library, open for the life of the object.
class PluginLibrary {
 public:
  explicit PluginLibrary(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~PluginLibrary() {
    if (m_handle != nullptr) {
      dlclose(m_handle);
    }
  }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool IsOpen() const { return m_handle != nullptr; }

  template <typename Entry>
  Entry Find(const char* name) const {
    return reinterpret_cast<Entry>(dlsym(m_handle, name));
  }

 private:
  void* m_handle;
};

// Calls "Load" as the core does; returns its result and fills `info`.
int32_t LoadPlugin(const PluginLibrary& library, PluginInfo* info) {
  LoadArgs args = MakeRecord<LoadArgs>(TILO_LOAD_ARGS_VERSION);
  args.callback = RecordPost;
  *info = MakeRecord<PluginInfo>();
  return library.Find<PluginLoadEntry>(TILO_SYMBOL_LOAD)(&args, info);
}

// What the examples log through tilo_log while a test collects it (they are not registered
// plug-ins here, so their lines come untagged).
std::mutex g_logMutex;
std::string g_logged;

void CollectLogLine(unsigned long, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logged += text + "\n";
}

TEST(Examples, TickerTicksFromItsOwnThreadReportsRefusalsAndStopsPromptlyAtClose) {
  PluginLibrary ticker(TILO_EXAMPLE_TICKER);
  ASSERT_TRUE(ticker.IsOpen()) << dlerror();
  auto open = ticker.Find<PluginOpenEntry>(TILO_SYMBOL_OPEN);
  auto close = ticker.Find<PluginCloseEntry>(TILO_SYMBOL_CLOSE);
  auto unload = ticker.Find<PluginUnloadEntry>(TILO_SYMBOL_UNLOAD);
  ASSERT_TRUE(open && close && unload);

  g_recorder.Reset(/*refuseFrom=*/2);
  PluginInfo info;
  ASSERT_EQ(LoadPlugin(ticker, &info), 0);
  EXPECT_EQ(info.pluginId, 0x00010001u);
  EXPECT_EQ(info.loadError, 0);
  EXPECT_EQ(info.acceptsWrite, 0);
  EXPECT_EQ(info.acceptsRead, 0);

  SetHostLogSink(CollectLogLine);
  OpenArgs openArgs = MakeRecord<OpenArgs>();
  OpenResult openResult = MakeRecord<OpenResult>();
  EXPECT_EQ(open(&openArgs, &openResult), 0);
  const bool ticked = g_recorder.WaitFor(1, seconds(3)) && g_recorder.WaitFor(2, seconds(3));

  // Right after a tick the thread has most of a second to wait: Close must cut that short.
  CloseArgs closeArgs = MakeRecord<CloseArgs>();
  CloseResult closeResult = MakeRecord<CloseResult>();
  const auto closeStart = steady_clock::now();
  close(&closeArgs, &closeResult);
  const auto closeTime = steady_clock::now() - closeStart;
  const size_t postsAtClose = g_recorder.Posts().size();
  std::this_thread::sleep_for(milliseconds(1200));
  const size_t postsLater = g_recorder.Posts().size();
  UnloadArgs unloadArgs = MakeRecord<UnloadArgs>();
  UnloadResult unloadResult = MakeRecord<UnloadResult>();
  unload(&unloadArgs, &unloadResult);
  SetHostLogSink(nullptr);
  std::string output;
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    output.swap(g_logged);
  }

  ASSERT_TRUE(ticked);
  EXPECT_LT(closeTime, milliseconds(500));
  EXPECT_EQ(postsLater, postsAtClose) << "posted after Close";

  const std::vector<Post> posts = g_recorder.Posts();
  const Post& first = posts[0];
  EXPECT_EQ(first.size, TILO_CORE_EVENT_SIZE);
  EXPECT_EQ(first.version, TILO_RECORD_VERSION);
  EXPECT_EQ(first.fields.senderId, 0x00010001u);
  EXPECT_EQ(first.fields.type, TILO_TYPE_SELECTOR_1);
  EXPECT_EQ(first.fields.eventClass, 0x00000001u);
  EXPECT_EQ(first.fields.requestKey, 0u);
  EXPECT_EQ(first.fields.dataSize, 6u);
  EXPECT_EQ(first.payload, "tick 1");
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(posts[1].payload, "tick 2");
  EXPECT_GT(posts[1].time - first.time, milliseconds(500));

  // Only the refused post is reported, through the service's log.
  EXPECT_THAT(output, HasSubstr(": tick 2 refused: result code 1\n"));
  EXPECT_THAT(output, Not(HasSubstr("tick 1")));
}

TEST(Examples, PrinterAsksForEverythingAndPrintsOnlyThePayloadItWasGiven) {
  PluginLibrary printer(TILO_EXAMPLE_PRINTER);
  ASSERT_TRUE(printer.IsOpen()) << dlerror();
  auto write = printer.Find<PluginWriteEntry>(TILO_SYMBOL_WRITE);
  auto ioctl = printer.Find<PluginIoctlEntry>(TILO_SYMBOL_IOCTL);
  ASSERT_TRUE(write && ioctl);

  PluginInfo info;
  ASSERT_EQ(LoadPlugin(printer, &info), 0);
  EXPECT_EQ(info.pluginId, 0x00010002u);
  EXPECT_EQ(info.loadError, 0);
  EXPECT_EQ(info.acceptsWrite, 1);
  EXPECT_EQ(info.acceptsRead, 0);
  for (uint32_t mask : info.interestMask) {
    EXPECT_EQ(mask, 0xFFFFFFFFu);
  }

  // The payload is followed by bytes that are not part of it, and by no NUL.
  const std::vector<char> hello{'h', 'e', 'l', 'l', 'o', '\x01', 'X', 'Y', 'Z'};
  const std::vector<char> longText(300, 'a');
  const std::vector<char> document{'<', 'D', 'o', 'c', '/', '>', '\n'};

  testing::internal::CaptureStdout();
  WriteArgs writeArgs = MakeRecord<WriteArgs>();
  writeArgs.fields.senderId = 0x00010001u;
  writeArgs.fields.requestKey = 7;
  writeArgs.fields.type = TILO_TYPE_SELECTOR_1;
  writeArgs.fields.eventClass = 0x00000001u;
  writeArgs.fields.data = hello.data();
  writeArgs.fields.dataSize = 6;
  WriteResult helloResult = MakeRecord<WriteResult>();
  write(&writeArgs, &helloResult);

  writeArgs.fields.data = longText.data();
  writeArgs.fields.dataSize = static_cast<uint32_t>(longText.size());
  WriteResult longResult = MakeRecord<WriteResult>();
  write(&writeArgs, &longResult);

  IoctlArgs ioctlArgs = MakeRecord<IoctlArgs>();
  ioctlArgs.code = TILO_IOCTL_EVENT;
  ioctlArgs.paramSize = TILO_IOCTL_EVENT_PARAM_SIZE;
  ioctlArgs.paramVersion = TILO_RECORD_VERSION;
  ioctlArgs.data = document.data();
  ioctlArgs.dataSize = static_cast<uint32_t>(document.size());
  IoctlResult ioctlResult = MakeRecord<IoctlResult>();
  ioctlResult.code = TILO_IOCTL_EVENT;
  ioctlResult.resultSize = TILO_IOCTL_RESULT_PART_SIZE;
  ioctlResult.resultVersion = TILO_RECORD_VERSION;
  ioctl(&ioctlArgs, &ioctlResult);
  const std::string output = testing::internal::GetCapturedStdout();

  EXPECT_THAT(output, HasSubstr("[printer] event from 0x00010001 type 0x002 class 0x00000001 "
                                "key 7 (6 bytes): hello.\n"));
  EXPECT_THAT(output, HasSubstr("(300 bytes): " + std::string(200, 'a') + "...\n"));
  EXPECT_THAT(output, Not(HasSubstr(std::string(201, 'a'))));
  EXPECT_THAT(output, HasSubstr("[printer] notice (7 bytes): <Doc/>.\n"));
  EXPECT_EQ(helloResult.keep, 0u);
  EXPECT_EQ(ioctlResult.keep, 0u);
}

}  // namespace
