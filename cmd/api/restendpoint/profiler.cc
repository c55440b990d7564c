/*
 * Serves profiling pages in the form the pprof tool reads. MountProfiler passes each page through
 * AdminOnly, so a request meets the gate first, then the comparison with the administrator's id,
 * and only then the page. The CPU page occupies its handler for the whole sampling time and claims
 * a process-wide flag, which each later exit has to give back. The command-line page reads the
 * arguments from /proc and masks them before they are written.
 */
#include "cmd/api/restendpoint/profiler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/settings/option_spec.h"
#include "cmd/api/settings/url_redaction.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"

namespace vornal::restendpoint {
namespace {

constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 300;

// Only one CPU profile can run in a process.
std::atomic<bool> cpu_profile_running{false};

// Returns null for a name that no option has, which is how MaskedCommandLine recognises an unknown
// option. The result points into the list from AllOptions(), so that list must outlive its use.
const settings::OptionSpec* FindOption(std::string_view name) {
  for (const settings::OptionSpec& option : settings::AllOptions()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string MaskedValue(const settings::OptionSpec& option, std::string_view value) {
  // The secret test comes first, so an option marked both secret and URL is hidden whole instead
  // of being shown as a redacted URL.
  if (option.secret) return "***";
  if (option.url_with_credentials) return settings::RedactUrl(value);
  return std::string(value);
}

void PlainText(http::ResponseWriter& writer, int status, std::string_view text) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared type, so text echoed from a request or from the
  // arguments is not interpreted as HTML.
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  (void)writer.Write(text);
}

// Sets no status, unlike PlainText. The name goes between the quotes unescaped, so callers must
// pass plain words, as "profile" and "heap" are.
void Binary(http::ResponseWriter& writer, std::string_view name, std::string_view data) {
  writer.Header().Set("Content-Type", "application/octet-stream");
  writer.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  (void)writer.Write(data);
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The kernel ends each argument with a NUL, which leaves an empty piece after the last one;
  // SkipEmpty drops it, together with arguments that are themselves empty.
  std::vector<std::string> args = absl::StrSplit(text.str(), '\0', absl::SkipEmpty());
  return args;
}

// Waits `seconds` or until the request is cancelled.
void WaitFor(http::Request& request, int seconds) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  // The callback holds its own reference to this state, so the mutex and condition variable stay
  // alive even if it is still running when WaitFor returns.
  auto wait = std::make_shared<Wait>();
  const sched::Cancellation::Id id = request.cancellation().Register([wait] {
    // Setting the flag under the mutex prevents a lost wakeup: the waiter cannot test the flag,
    // find it false and fall asleep after the notification has gone by.
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->cancelled = true;
    wait->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(wait->mu);
    // The predicate is tested before sleeping, so a request cancelled before this point returns at
    // once, and a spurious wakeup merely resumes the wait until the deadline.
    wait->cv.wait_for(lock, std::chrono::seconds(seconds), [&wait] { return wait->cancelled; });
  }
  // The inner block has released the mutex by now, so a callback blocked on it can finish.
  request.cancellation().Unregister(id);
}

void CpuProfile(http::Request& request, http::ResponseWriter& writer) {
  int seconds = kDefaultProfileSeconds;
  const std::string_view text = request.QueryValue("seconds");
  // An absent parameter keeps the default of 30. "abc" fails to parse, while "0" and "-5" parse
  // but are refused by the range test.
  if (!text.empty() &&
      (!absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &seconds) || seconds <= 0)) {
    PlainText(writer, 400, "bad seconds");
    return;
  }
  // Longer requests are shortened rather than refused: seconds=3600 profiles for 300.
  seconds = std::min(seconds, kMaxProfileSeconds);
  bool expected = false;
  // The exchange succeeds for one request at a time and makes the others fail immediately instead
  // of queueing. From here on each return must store false again, or no further CPU profile could
  // start until the process restarts.
  if (!cpu_profile_running.compare_exchange_strong(expected, true)) {
    PlainText(writer, 500, "cpu profiling already in use");
    return;
  }
  // A writable array is required because mkstemp replaces the X characters in place with the name
  // it picked.
  char path[] = "/tmp/vornal-cpu-XXXXXX";
  const int fd = mkstemp(path);
  // ProfilerStart opens the path itself and returns 0 on failure; the descriptor from mkstemp only
  // reserves the file. If mkstemp failed, the profiler is not started and there is no file to
  // remove.
  if (fd < 0 || ProfilerStart(path) == 0) {
    if (fd >= 0) {
      close(fd);
      unlink(path);
    }
    cpu_profile_running.store(false);
    PlainText(writer, 500, "could not enable CPU profiling");
    return;
  }
  WaitFor(request, seconds);
  // Stopping flushes the collected samples to the file, so reading must come after it. A cancelled
  // wait also arrives here and simply yields a shorter profile.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  close(fd);
  unlink(path);
  // Released only once the profiler is stopped and the file is gone. The answer is sent afterwards
  // from memory, so a slow client does not hold up the next profile.
  cpu_profile_running.store(false);
  Binary(writer, "profile", data.str());
}

void HeapProfile(http::ResponseWriter& writer) {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  Binary(writer, "heap", sample);
}

// The pprof symbol protocol: GET tells that symbols are served; POST "0xA+0xB..." answers one
// "0xA\tname" line per address that has a symbol.
void Symbols(http::Request& request, http::ResponseWriter& writer) {
  if (request.Method() != "POST") {
    // pprof takes a count other than zero to mean that symbols can be looked up; it is not the
    // real number of symbols.
    PlainText(writer, 200, "num_symbols: 1\n");
    return;
  }
  absl::StatusOr<std::string> body = request.ReadAllBody(1 << 20);
  if (!body.ok()) {
    PlainText(writer, 400, "cannot read the addresses");
    return;
  }
  std::string out;
  // "0x10+0x20\n" gives two words, the empty piece after the newline being skipped. Words that are
  // not hexadecimal and addresses without a symbol produce no line, so the answer may be shorter
  // than the question.
  for (absl::string_view word : absl::StrSplit(*body, absl::ByAnyChar("+ \n"), absl::SkipEmpty())) {
    uint64_t address = 0;
    if (!absl::SimpleHexAtoi(word, &address)) continue;
    Dl_info info;
    // dladdr can succeed with a null name when the address lies in a loaded object but matches no
    // exported symbol, hence the second test.
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // __cxa_demangle returns malloc'ed memory, so it must be released with free. For a name that
    // is not mangled, such as a C function's, the status is nonzero and the raw name is printed
    // below.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
    absl::StrAppend(&out, word, "\t", status == 0 ? demangled.get() : info.dli_sname, "\n");
  }
  PlainText(writer, 200, out);
}

void Index(http::ResponseWriter& writer) {
  PlainText(writer, 200,
            "Profiles of this process (pprof format):\n"
            "  /debug/pprof/cmdline           the command line, secrets masked\n"
            "  /debug/pprof/profile?seconds=N a CPU profile over N seconds (default 30)\n"
            "  /debug/pprof/heap              a heap sample\n"
            "  /debug/pprof/symbol            symbol lookup for pprof\n");
}

// Wraps a page in the gate and the administrator check.
http::Handler AdminOnly(const AuthorizationMiddleware& gate, http::Handler page) {
  // The page is moved into the closure because it runs long after AdminOnly has returned. A
  // request without a user id is refused just like one from another user.
  return gate.Middleware(
      [page = std::move(page)](http::Request& request, http::ResponseWriter& writer) {
        const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
        if (caller == nullptr || *caller != app::kAdminUserID) {
          AuthorizationMiddleware::Forbid(writer);
          return;
        }
        page(request, writer);
      });
}

}  // namespace

std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  const settings::OptionSpec* awaiting_value = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // This must come before the test for a leading dash: after a secret option "--token", the
    // argument "-x" is its value and has to be masked, not parsed as an option.
    if (awaiting_value != nullptr) {
      out.push_back(MaskedValue(*awaiting_value, arg));
      awaiting_value = nullptr;
      continue;
    }
    if (i == 0 || !arg.starts_with("-")) {
      out.push_back(arg);
      continue;
    }
    // One or two dashes are both accepted. The body is the name, possibly followed by "=value";
    // without "=", substr up to npos takes all of it as the name.
    const std::string_view body = std::string_view(arg).substr(arg.starts_with("--") ? 2 : 1);
    const size_t equals = body.find('=');
    const settings::OptionSpec* option = FindOption(body.substr(0, equals));
    if (option == nullptr) {
      // An unknown option may be a misspelt secret one: its value is not shown.
      out.push_back(equals == std::string_view::npos
                        ? arg
                        : absl::StrCat(arg.substr(0, arg.size() - body.size() + equals), "=***"));
      continue;
    }
    if (equals == std::string_view::npos) {
      out.push_back(arg);
      // A boolean option does not consume the following argument, so that one is examined on its
      // own in the next round.
      if (option->type != settings::OptionType::kBool) awaiting_value = option;
      continue;
    }
    // The extra 1 keeps the "=" itself: "--url=v" gives 7 - 5 + 3 + 1 = 6 characters, "--url=",
    // followed by the masked value.
    out.push_back(absl::StrCat(arg.substr(0, arg.size() - body.size() + equals + 1),
                               MaskedValue(*option, body.substr(equals + 1))));
  }
  return out;
}

void MountProfiler(http::Router& router, const AuthorizationMiddleware& gate) {
  router.Handle("/debug/pprof/", AdminOnly(gate, [](http::Request&, http::ResponseWriter& writer) {
                  Index(writer);
                }));
  router.Handle("/debug/pprof/cmdline",
                AdminOnly(gate, [](http::Request&, http::ResponseWriter& writer) {
                  std::string text;
                  for (const std::string& arg : MaskedCommandLine(ProcessArgs())) {
                    // Puts the NUL between arguments and not after the last, the separator the
                    // pprof cmdline page uses.
                    if (!text.empty()) text.push_back('\0');
                    text += arg;
                  }
                  PlainText(writer, 200, text);
                }));
  router.Handle("/debug/pprof/profile", AdminOnly(gate, CpuProfile));
  router.Handle("/debug/pprof/symbol", AdminOnly(gate, Symbols));
  router.Handle("/debug/pprof/trace", AdminOnly(gate, [](http::Request&, http::ResponseWriter& w) {
                  PlainText(w, 501, "Execution traces are not available in this process\n");
                }));
  // This pattern also fits the names mounted above, so it is kept last and only has "heap" left to
  // serve.
  router.Handle("/debug/pprof/{cmd}",
                AdminOnly(gate, [](http::Request& request, http::ResponseWriter& writer) {
                  if (request.PathVar("cmd") == "heap") return HeapProfile(writer);
                  PlainText(writer, 404, "Unknown profile\n");
                }));
}

}  // namespace vornal::restendpoint
