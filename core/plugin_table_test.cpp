#include "core/plugin_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "events/router.h"

namespace {

// Entries of two in-process plug-ins: the reader counts the requests it is asked to Read; the
// poster's load-time IOCTL posts one request, from the IOCTL's own thread.
constexpr uint32_t kRequestType = TILO_TYPE_SELECTOR_0;
constexpr uint32_t kRequestClass = 0x4;
std::atomic<int> g_readsWithKey{0};
std::atomic<int32_t> g_requestResult{-100};

int32_t CountingRead(const ReadArgs* args, ReadResult* result) {
  if (args->requestKey != 0) {
    g_readsWithKey.fetch_add(1);
  }
  return 0;
}

int32_t RequestingIoctl(const IoctlArgs* args, IoctlResult* result) {
  CoreEvent request = TiloEvent().Type(kRequestType).Class(kRequestClass).Key(77);
  CoreEventResult answer{TILO_CORE_EVENT_RESULT_SIZE, TILO_RECORD_VERSION, -100};
  CoreCallback(&request, &answer);
  g_requestResult.store(answer.resultCode);
  return 0;
}

std::unique_ptr<PluginRow> Row(uint32_t id, const char* name) {
  auto row = std::make_unique<PluginRow>();
  row->route.info.pluginId = id;
  row->route.fileName = name;
  return row;
}

// A request posted while the table is still loading, from a thread other than the one that
// loads (a load-time IOCTL), reaches the plug-ins already in the table.
TEST(PluginTable, ALoadTimeIoctlRequestReachesThePlugInsLoadedBefore) {
  g_readsWithKey = 0;
  g_requestResult = -100;
  RouteTable routes;
  PluginTable table(routes);
  Router router(routes);
  router.Open();
  table.BeginLoading();

  std::unique_ptr<PluginRow> reader = Row(0x10, "reader.so");
  reader->route.info.acceptsRead = 1;
  reader->route.info.interestMask[0] = kRequestClass;
  reader->route.read = CountingRead;
  table.Add(std::move(reader));

  std::unique_ptr<PluginRow> poster = Row(0x20, "poster.so");
  poster->route.info.loadIoctl = 1;
  poster->route.ioctl = RequestingIoctl;
  PluginRow& posting = table.Add(std::move(poster));
  router.StartLoadIoctl(posting.route);

  // Loading goes on until the request has been read (or for at most 10 s).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_readsWithKey.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(g_readsWithKey.load(), 1);
  for (const std::unique_ptr<PluginRow>& row : table.Rows()) {
    row->route.calls->WaitIdle();
  }
  EXPECT_EQ(g_requestResult.load(), TILO_RESULT_DONE);
  table.Complete();

  router.StopDelivery();
  table.BeginClosing();
  router.StopAccepting();
  table.Clear();
  router.FreeWhatIsLeft();
}

TEST(PluginTable, TheFrontPlugInLeadsAndEveryAddIsPublishedInTableOrder) {
  RouteTable routes;
  PluginTable table(routes);
  EXPECT_TRUE(routes.Current().empty());
  table.BeginLoading();
  table.Add(Row(0x10, "a.so"));
  const RouteTable::List& before = routes.Current();
  table.Add(Row(TILO_FRONT_PLUGIN_ID, "front.so"));
  table.Add(Row(0x30, "c.so"));
  // A list taken earlier still names what it named.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]->fileName, "a.so");
  std::vector<wxString> names;
  for (const PluginRoute* route : routes.Current()) {
    names.push_back(route->fileName);
  }
  EXPECT_EQ(names, (std::vector<wxString>{"front.so", "a.so", "c.so"}));
  table.Complete();
  // While the plug-ins close, requests still reach those whose own Close has not begun: the
  // routes stay until the table is cleared.
  table.BeginClosing();
  EXPECT_EQ(routes.Current().size(), 3u);
  table.Clear();
  EXPECT_TRUE(routes.Current().empty());
}

}  // namespace
