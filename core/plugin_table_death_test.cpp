// The plug-in table's steps (loading, complete, closing, cleared) in their order: a step out of
// its turn ends the process.
#include <gtest/gtest.h>

#include <memory>

#include "core/plugin_table.h"

namespace {

TEST(PluginTableDeathTest, AStepOutOfItsTurnEndsTheProcess) {
  RouteTable routes;
  PluginTable table(routes);
  EXPECT_DEATH(table.Complete(), "plug-in table step Complete out of its turn");
  EXPECT_DEATH(table.Add(std::make_unique<PluginRow>()), "plug-in table step Add out of its turn");
  table.BeginLoading();
  EXPECT_DEATH(table.Clear(), "plug-in table step Clear out of its turn");
  table.Complete();
  table.BeginClosing();
  table.Clear();
}

}  // namespace
