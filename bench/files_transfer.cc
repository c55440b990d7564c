// A 64 MiB file through the user service against the same bytes through the file store: each
// round uploads with CreateFile (grpc++, 3 MiB messages, the file information last) and
// downloads with FindFile (1,000,000-byte messages) over the user-service fixture's gRPC
// server, then writes and reads other contents of the same size with MongoFilesDAO directly on
// the same MongoDB development server. Contents differ per round, so nothing is de-duplicated.
// After one uncounted round, prints each round and the median ratio (direct time / gRPC time;
// target: at least 0.7).
//
//   files_transfer [ROUNDS]     (default 5)

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/model/file_info.h"
#include "tests/fixtures/user_service_fixture.h"

namespace vornal {
namespace {

constexpr std::size_t kFileBytes = 64 << 20;
constexpr std::size_t kMessageBytes = 3 << 20;

std::string Contents(int round) {
  std::string out(kFileBytes, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>((i * 7919 + round + 7) % 251);
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "files_transfer: %s\n", what.c_str());
  std::exit(1);
}

// Upload and download through the service; seconds.
double ThroughGrpc(testing::UserServiceFixture& f, const std::string& key,
                   const std::string& contents) {
  const auto start = std::chrono::steady_clock::now();
  std::string id;
  {
    std::unique_ptr<::grpc::ClientContext> ctx = f.ClientContextFor(key);
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    user::v1::CreateFileResponse response;
    auto writer = f.stub().CreateFile(ctx.get(), &response);
    for (std::size_t offset = 0; offset < contents.size(); offset += kMessageBytes) {
      const std::size_t n = std::min(kMessageBytes, contents.size() - offset);
      user::v1::CreateFileRequest message;
      message.set_chunk(contents.data() + offset, n);
      if (offset + n == contents.size()) message.mutable_file_info()->set_filename("bench.bin");
      if (!writer->Write(message)) break;
    }
    writer->WritesDone();
    const ::grpc::Status status = writer->Finish();
    if (!status.ok()) Fail("CreateFile: " + status.error_message());
    id = response.file_info().id();
  }

  std::unique_ptr<::grpc::ClientContext> ctx = f.ClientContextFor(key);
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  user::v1::FindFileRequest request;
  request.set_id(id);
  auto reader = f.stub().FindFile(ctx.get(), request);
  user::v1::FindFileResponse message;
  std::size_t received = 0;
  while (reader->Read(&message)) received += message.chunk().size();
  const ::grpc::Status status = reader->Finish();
  if (!status.ok() || received != contents.size()) Fail("FindFile: " + status.error_message());
  return Seconds(start);
}

// The same work on the store alone; seconds.
double ThroughStore(dao::FilesDAO& files, const std::string& contents) {
  const auto start = std::chrono::steady_clock::now();
  model::FileInfo file;
  file.filename = "bench.bin";
  if (absl::Status status = files.Create(file, contents); !status.ok()) {
    Fail("Create: " + std::string(status.message()));
  }
  absl::StatusOr<std::string> read = files.FindContentsByID(file.id);
  if (!read.ok() || read->size() != contents.size()) Fail("FindContentsByID");
  return Seconds(start);
}

int Run(int rounds) {
  testing::UserServiceFixture f;
  const testing::UserServiceFixture::NewUserResult user = f.NewUser("bench");
  // One uncounted round first: the bucket's indexes, the connections and the allocator warm up.
  ThroughGrpc(f, user.key, Contents(-1));
  ThroughStore(*f.stores().files_dao, Contents(-2));
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double grpc_seconds = ThroughGrpc(f, user.key, Contents(2 * round));
    const double store_seconds = ThroughStore(*f.stores().files_dao, Contents(2 * round + 1));
    ratios.push_back(store_seconds / grpc_seconds);
    std::printf("round %d: gRPC %.3f s, store %.3f s, ratio %.2f\n", round + 1, grpc_seconds,
                store_seconds, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("files_transfer 64 MiB: median ratio (store time / gRPC time) %.2f (target >= 0.7)\n",
              ratios[ratios.size() / 2]);
  return 0;
}

}  // namespace
}  // namespace vornal

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  return vornal::Run(rounds > 0 ? rounds : 5);
}
