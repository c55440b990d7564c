#ifndef VORNAL_CMD_API_STORAGE_MODEL_DASHBOARD_H_
#define VORNAL_CMD_API_STORAGE_MODEL_DASHBOARD_H_

#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// One figure that a panel shows: its name and the metrics query text that yields it.
struct DashboardQuery {
  std::string name;
  std::string query;

  static constexpr auto Fields() {
    return FieldList{
        Field(&DashboardQuery::name, "name", "name"),
        Field(&DashboardQuery::query, "query", "query"),
    };
  }
};

// One panel of a dashboard row, drawn from its queries.
struct DashboardPanel {
  std::string name;
  List<DashboardQuery> queries;  // in the order drawn

  static constexpr auto Fields() {
    return FieldList{
        Field(&DashboardPanel::name, "name", "name"),
        Field(&DashboardPanel::queries, "queries", "queries"),
    };
  }
};

// One row of a dashboard's panels.
struct DashboardRow {
  std::string name;
  List<DashboardPanel> panels;  // left to right

  static constexpr auto Fields() {
    return FieldList{
        Field(&DashboardRow::name, "name", "name"),
        Field(&DashboardRow::panels, "panels", "panels"),
    };
  }
};

// The layout of a dashboard for a client to draw. No store keeps one: the built-in dashboard
// is built in memory and answered as JSON. Every member is always written, the identifier even
// when empty.
struct Dashboard {
  std::string id;
  List<DashboardRow> rows;  // top to bottom

  static constexpr auto Fields() {
    return FieldList{
        Field(&Dashboard::id, "id", "_id"),
        Field(&Dashboard::rows, "rows", "rows"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_DASHBOARD_H_
