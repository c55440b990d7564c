// A stored file's contents as one answer. The answer is held whole until it leaves, so it is
// charged to the caller's share of held bytes before the file is read (waiting, within the
// call's deadline, while the share is full), and the contents are read straight into the
// answer's wire form: the file is in memory once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/file_info.h"
#include "internal/budget/held_bytes.h"
#include "internal/grpc/call_context.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr char kContentsNotFound[] = "File contents not found";
// The store is read in pieces of this many bytes, each appended to the answer as it comes.
constexpr std::size_t kReadPieceBytes = 1 << 20;
// Room before the contents for the frame's prefix (5 bytes), the field's tag (1) and its
// length (at most 10): filled in once the contents' length is known.
constexpr std::size_t kHeadRoom = 16;

// Writes the varint `n` ending just before `end`; answers where it starts.
char* VarintBefore(std::uint64_t n, char* end) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  } while (n != 0);
  digits[count - 1] = static_cast<char>(digits[count - 1] & 0x7f);
  char* start = end - count;
  std::copy(digits, digits + count, start);
  return start;
}

// The uncompressed frame of GetFileContentsResponse{contents} whose contents lie in `buffer`
// from kHeadRoom on: its prefix and field head are written just before them.
std::string_view FrameAround(std::string& buffer) {
  constexpr char kContentsTag = (1 << 3) | 2;  // field 1, length-delimited
  const std::uint64_t length = buffer.size() - kHeadRoom;
  char* field = VarintBefore(length, buffer.data() + kHeadRoom) - 1;
  *field = kContentsTag;
  const std::uint64_t message = static_cast<std::uint64_t>(buffer.data() + buffer.size() - field);
  char* frame = field - 5;
  frame[0] = '\0';
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((message >> (8 * (3 - i))) & 0xff);
  return std::string_view(frame, static_cast<std::size_t>(buffer.data() + buffer.size() - frame));
}

}  // namespace

absl::StatusOr<agent::v1::GetFileContentsResponse> AgentGrpcServer::GetFileContents(
    grpc::CallContext& ctx, const agent::v1::GetFileContentsRequest& request) {
  logger_.Trace("GetFileContents()", {{"req", RequestText(request)}});
  // The access check comes first: no contents are read for a caller who is refused.
  const absl::StatusOr<model::FileInfo> file = deps_.files.FindFileInfoByID(request.id());
  if (!file.ok()) {
    if (dao::IsErrNotFound(file.status())) return absl::NotFoundError(kContentsNotFound);
    logger_.Error("Failed loading file contents", {{"error", file.status()}});
    return AsUnknown(file.status());
  }
  const std::string caller = CurrentUserID(ctx);
  if (absl::Status allowed = CheckFileAccess(caller, *file, kContentsNotFound); !allowed.ok()) {
    return allowed;
  }

  // The answer's bytes, and as many again when the transport compresses them, are charged to
  // the caller before the file is read: the answer is made whole, so it must fit first.
  grpc::CallTransport* const transport = ctx.transport();
  const std::size_t size = file->size;
  const std::size_t answer = kHeadRoom + size;
  budget::HeldBytes& budget = budget::HeldBytes::Process();
  budget::HeldCharge held(budget, caller.empty() ? budget::HeldOwnerOfAddress(ctx.peer())
                                                 : budget::HeldOwnerOfAccount(caller));
  const auto deadline = ctx.deadline().value_or(std::chrono::steady_clock::now() +
                                                absl::ToChronoNanoseconds(budget.hold_timeout()));
  const std::size_t charge =
      transport != nullptr && transport->CompressesAnswers() ? 2 * answer : answer;
  if (!held.ResizeWithin(charge, deadline, [&ctx] { return ctx.IsCancelled(); })) {
    if (ctx.IsCancelled()) return ctx.CancellationStatus();
    return absl::ResourceExhaustedError(
        "File contents wait past the call's deadline for the caller's share of held memory");
  }

  std::string buffer;
  buffer.reserve(answer);
  buffer.resize(kHeadRoom);
  const absl::Status read =
      deps_.files.ReadContentsByID(request.id(), kReadPieceBytes, [&](std::string_view piece) {
        // The file was charged at its recorded size: contents that outgrow it are not taken.
        if (buffer.size() + piece.size() > answer) {
          return absl::DataLossError("file contents longer than their recorded size");
        }
        buffer.append(piece);
        return absl::OkStatus();
      });
  if (!read.ok()) {
    if (dao::IsErrNotFound(read)) return absl::NotFoundError(kContentsNotFound);
    logger_.Error("Failed loading file contents", {{"error", read}});
    return AsUnknown(read);
  }
  agent::v1::GetFileContentsResponse response;
  if (transport == nullptr) {
    // In process the message is the answer.
    response.set_contents(buffer.data() + kHeadRoom, buffer.size() - kHeadRoom);
    return response;
  }
  if (absl::Status sent = transport->SendFramedAnswer(FrameAround(buffer)); !sent.ok()) {
    return sent;
  }
  return response;
}

}  // namespace vornal::agentgrpcserver
