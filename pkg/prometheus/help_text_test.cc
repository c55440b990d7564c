/*
 * Spot checks of the help text table, one family name per row, compared with the exact text or
 * with no result. The rows sample several name groups, such as memory, netstat, network and
 * process metrics.
 */
#include "pkg/prometheus/help_text.h"

#include "gtest/gtest.h"

namespace vornal::prometheus {
namespace {

TEST(HelpTextTest, Lookup) {
  struct Case {
    const char* name;
    const char* want;  // null: not in the table
  };
  // The texts do not follow one rule from the name: the memory row keeps "_bytes" in
  // "Active_anon_bytes", while "receive_drop_total" loses its "_total". "node_memory" is only a
  // prefix of listed names and must find nothing, so a lookup has to match the full name.
  const Case cases[] = {
      {"node_memory_MemTotal_bytes", "Total memory in bytes"},
      {"node_memory_Active_anon_bytes", "Memory information field Active_anon_bytes"},
      {"node_memory_HugePages_Free", "Memory information field HugePages_Free"},
      {"node_netstat_TcpExt_ListenDrops", "Statistic TcpExtListenDrops"},
      {"node_netstat_UdpLite6_InErrors", "Statistic UdpLite6InErrors"},
      {"node_network_mtu_bytes", "mtu_bytes value of /sys/class/net/<iface>"},
      {"node_network_receive_drop_total", "Network device statistic receive_drop"},
      {"node_network_receive_bytes_total", "Total bytes received"},
      {"node_sockstat_TCP_inuse", "Number of TCP sockets in state inuse"},
      {"node_sockstat_sockets_used", "Number of IPv4 sockets in use"},
      {"node_vmstat_pgfault", "/proc/vmstat information field pgfault"},
      {"node_cpu_seconds_total", "Seconds spent in mode"},
      {"node_procs_running", "Number of processes in runnable state"},
      {"node_hwmon_bitscope_status", "BitScope node status (0=master, 255=slave)"},
      {"node_load15", "15m load average"},
      {"process_resident_memory_bytes", "Resident memory size in bytes"},
      {"process_max_fds", "Largest number of open file descriptors"},
      {"node_memory", nullptr},
      {"custom_metric", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> text = MetricFamilyHelpText(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(text.has_value());
    } else {
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.want);
    }
  }
}

}  // namespace
}  // namespace vornal::prometheus
