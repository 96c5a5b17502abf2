#include "core/plugin_table.h"

#include <algorithm>

#include "runtime/step_in_turn.h"

void PluginTable::Move(const char* step, std::initializer_list<Phase> from, Phase to) {
  pt::StepInTurn("plug-in table", step, m_phase, from, to);
}

void PluginTable::BeginLoading() {
  Move("BeginLoading", {Phase::kClosed}, Phase::kLoading);
}

PluginRow& PluginTable::Add(std::unique_ptr<PluginRow> row) {
  const bool reloading = m_phase == Phase::kReloading;
  Move("Add", {Phase::kLoading, Phase::kReloading}, m_phase);
  auto at = row->route.info.pluginId == TILO_FRONT_PLUGIN_ID ? m_rows.begin() : m_rows.end();
  PluginRow& added = **m_rows.insert(at, std::move(row));
  // A row that joins during a reload is published only with the reload's end, once it is open.
  if (!reloading) {
    Publish();
  }
  return added;
}

void PluginTable::BeginReload() {
  Move("BeginReload", {Phase::kComplete}, Phase::kReloading);
}

void PluginTable::Retire(PluginRow& row) {
  Move("Retire", {Phase::kReloading}, Phase::kReloading);
  for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
    if (it->get() == &row) {
      m_retired.push_back(std::move(*it));
      m_rows.erase(it);
      return;
    }
  }
}

void PluginTable::EndReload() {
  Move("EndReload", {Phase::kReloading}, Phase::kComplete);
  Publish();
}

void PluginTable::Complete() {
  Move("Complete", {Phase::kLoading}, Phase::kComplete);
}

void PluginTable::BeginClosing() {
  Move("BeginClosing", {Phase::kComplete, Phase::kClosed}, Phase::kClosing);
}

void PluginTable::Clear() {
  Move("Clear", {Phase::kClosing}, Phase::kClosed);
  m_routes.Clear();
  m_rows.clear();
  m_retired.clear();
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
