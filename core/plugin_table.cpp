#include "core/plugin_table.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

void PluginTable::Move(const char* step, Phase from, Phase to, Phase alsoFrom) {
  if (m_phase != from && m_phase != alsoFrom) {
    fprintf(stderr, "\nInternal: plug-in table step %s out of its turn (phase %d)\n", step,
            static_cast<int>(m_phase));
    abort();
  }
  m_phase = to;
}

void PluginTable::BeginLoading() {
  Move("BeginLoading", Phase::kClosed, Phase::kLoading, Phase::kClosed);
}

PluginRow& PluginTable::Add(std::unique_ptr<PluginRow> row) {
  Move("Add", Phase::kLoading, Phase::kLoading, Phase::kLoading);
  auto at = row->route.info.pluginId == TILO_FRONT_PLUGIN_ID ? m_rows.begin() : m_rows.end();
  PluginRow& added = **m_rows.insert(at, std::move(row));
  Publish();
  return added;
}

void PluginTable::Complete() {
  Move("Complete", Phase::kLoading, Phase::kComplete, Phase::kLoading);
}

void PluginTable::BeginClosing() {
  Move("BeginClosing", Phase::kComplete, Phase::kClosing, Phase::kClosed);
  m_routes.Withdraw();
}

void PluginTable::Clear() {
  Move("Clear", Phase::kClosing, Phase::kClosed, Phase::kClosing);
  m_routes.Clear();
  m_rows.clear();
}

std::vector<PluginRow*> PluginTable::CloseOrder() const {
  std::vector<PluginRow*> order;
  for (const std::unique_ptr<PluginRow>& row : m_rows) {
    order.push_back(row.get());
  }
  std::stable_sort(order.begin(), order.end(), [](const PluginRow* a, const PluginRow* b) {
    return a->route.info.interestMask[5] > b->route.info.interestMask[5];
  });
  return order;
}

void PluginTable::Publish() {
  RouteTable::List routes;
  for (const std::unique_ptr<PluginRow>& row : m_rows) {
    routes.push_back(&row->route);
  }
  m_routes.Publish(std::move(routes));
}
