// The plug-in table: the rows of the loaded plug-ins in table order (the front plug-in first, the
// others in the order they loaded), and the phase the table is in. It owns the rows, and
// publishes their routes to the Router (RouteTable): each row as soon as it joins, so that any
// thread (a load-time IOCTL, a thread a plug-in started in its Load) reaches the plug-ins already
// loaded while the next ones load. They stay published while the plug-ins close (a request then
// reaches those whose Close has not begun; each plug-in's call counter keeps Reads out of one whose
// Close has) until Clear.
//
// Phases, each entered only from the one before it (a step out of its turn ends the process: it
// is a bug of the host):
//   closed --BeginLoading--> loading --Complete--> complete --BeginClosing--> closing
//   closing --Clear--> closed; and BeginClosing from closed, for a stop without a start;
//   complete --BeginReload--> reloading --EndReload--> complete.
// While reloading, rows leave (Retire) and join (Add) one at a time: a retired row stays alive,
// its route still published but marked retired, until EndReload publishes the table as it now
// stands (the new rows only from then on, once they are open); its memory stays until Clear, so
// that a thread still walking an older list never meets a freed route. A row never changes its
// route, but for the retired mark, from the moment it joins until Clear.
//
// Threads: every method on the thread that starts and stops the core; the routes are read by any
// thread through the RouteTable.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "core/plugin_row.h"
#include "events/route_table.h"

class PluginTable {
 public:
  // Publishes to `routes`, which must outlive the table.
  explicit PluginTable(RouteTable& routes) : m_routes(routes) {}
  PluginTable(const PluginTable&) = delete;
  PluginTable& operator=(const PluginTable&) = delete;

  void BeginLoading();
  // Loading: `row` joins the table, the front plug-in (TILO_FRONT_PLUGIN_ID) ahead of all others,
  // and its route is published. Returns the row in its place.
  PluginRow& Add(std::unique_ptr<PluginRow> row);
  // Every plug-in is loaded.
  void Complete();
  // A reload begins: rows may be retired and added until EndReload.
  void BeginReload();
  // Takes `row` out of the table (it stays alive until Clear, its route published as retired
  // until EndReload). REQUIRES: reloading; the caller has marked its route retired.
  void Retire(PluginRow& row);
  // The reload is over: publishes the table as it now stands.
  void EndReload();
  // The plug-ins are about to be closed. The routes stay published: a request posted meanwhile
  // (from a Close, say) still reaches every reader whose own Close has not begun, and the Read
  // of one whose Close has begun is skipped by its call counter.
  void BeginClosing();
  // Destroys the rows. REQUIRES: no thread uses a route any more (the Router accepts no post, its
  // delivery and call threads have ended) and every library has been closed.
  void Clear();

  // The rows in table order.
  const std::vector<std::unique_ptr<PluginRow>>& Rows() const { return m_rows; }
  // The rows in the close order: descending by interest mask 5, table order among equals.
  std::vector<PluginRow*> CloseOrder() const;

 private:
  enum class Phase { kClosed, kLoading, kComplete, kClosing, kReloading };
  // Ends the process unless the table is in one of `from`; then moves it to `to`.
  void Move(const char* step, std::initializer_list<Phase> from, Phase to);
  void Publish();

  RouteTable& m_routes;
  Phase m_phase = Phase::kClosed;
  std::vector<std::unique_ptr<PluginRow>> m_rows;
  // Rows taken out by reloads, kept until Clear.
  std::vector<std::unique_ptr<PluginRow>> m_retired;
};
