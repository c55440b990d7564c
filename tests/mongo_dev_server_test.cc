// The MongoDB development server driven through libmongoc, the client the stores use: CRUD,
// unique multikey and partial indexes, findAndModify, aggregate, cursors longer than one batch,
// the GridFS bucket API and duplicate-key errors.

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/servers.h"

namespace vornal::testing {
namespace {

// bson_t carries an alignment attribute that a template argument would drop, so documents
// get a small owner of their own rather than std::unique_ptr.
class BsonPtr {
 public:
  // Takes ownership of the document, which may be null: bson_new_from_json yields null for text it
  // cannot parse, and CreateIndex and the multikey test check get() for that before using it.
  explicit BsonPtr(bson_t* doc) : doc_(doc) {}
  // Two owners of one bson_t would destroy it twice, so copying is off. Declaring these also
  // suppresses the implicit moves, so a BsonPtr stays in the scope that made it.
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  // The pointer is lent: it must not be destroyed by the caller or used after this owner goes out
  // of scope.
  bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;
};

// The deleters from here on pair a libmongoc handle type with its own destroy function, since
// these handles must not go through delete. They hold no state, and unique_ptr does not call them
// for a null handle, so a failed constructor call can be stored and then tested.
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct BucketDeleter {
  void operator()(mongoc_gridfs_bucket_t* b) const { mongoc_gridfs_bucket_destroy(b); }
};
struct StreamDeleter {
  void operator()(mongoc_stream_t* s) const { mongoc_stream_destroy(s); }
};
struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const {
    mongoc_find_and_modify_opts_destroy(o);
  }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};

using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using StreamPtr = std::unique_ptr<mongoc_stream_t, StreamDeleter>;

// libmongoc is initialised once per process.
class MongocEnvironment : public ::testing::Environment {
 public:
  // mongoc_init has to run before other libmongoc calls, and after mongoc_cleanup the library
  // cannot be started again. That is why this pair sits in a global environment rather than in the
  // fixture, whose SetUp runs once per test.
  void SetUp() override { mongoc_init(); }
  void TearDown() override { mongoc_cleanup(); }
};
// Registration happens during static initialisation, before the tests are run. GoogleTest takes
// ownership of the environment, so nothing here deletes it, and the pointer exists just to have an
// initialiser to run.
[[maybe_unused]] ::testing::Environment* const kMongocEnvironment =
    ::testing::AddGlobalTestEnvironment(new MongocEnvironment);

// Relaxed extended JSON writes 32-bit and 64-bit integers alike as plain numbers, which lets the
// aggregate test compare text but hides the integer's width. The buffer belongs to libbson, so it
// is copied before bson_free.
std::string ToJson(const bson_t* doc) {
  char* json = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = json;
  bson_free(json);
  return out;
}

// Reads a number by path, so "value.n" descends into the subdocument "value". A missing field
// gives -1, which keeps it apart from an expected 0 such as modifiedCount. The read converts
// between numeric types, so a test that cares about the stored type has to look at the iterator
// itself.
int64_t Int64Field(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &it)) return -1;
  return bson_iter_as_int64(&it);
}

// Gives a test its own client and database handle, made from the URL of the development server.
// The tests use fixed ids and count whole collections, so they keep to different collection names
// and expect to find them empty.
class MongoDevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = MongoUrlForTest();
    bson_error_t error;
    uri_.reset(mongoc_uri_new_with_error(url.c_str(), &error));
    ASSERT_NE(uri_, nullptr) << url << ": " << error.message;
    client_.reset(mongoc_client_new_from_uri(uri_.get()));
    ASSERT_NE(client_, nullptr);
    // The URL has to name a database: mongoc_uri_get_database returns null when it does not, and a
    // std::string cannot be assigned from null.
    db_name_ = mongoc_uri_get_database(uri_.get());
    db_.reset(mongoc_client_get_database(client_.get(), db_name_.c_str()));
  }

  // The handle refers to client_, so it must be gone before the fixture is. Tests keep it in a
  // local variable, which is destroyed first.
  CollectionPtr Collection(const char* name) {
    return CollectionPtr(mongoc_client_get_collection(client_.get(), db_name_.c_str(), name));
  }

  // Runs {createIndexes: coll, indexes: [def]}; the index definition is given as JSON.
  bool CreateIndex(const char* coll, const char* spec_json, bson_error_t* error) {
    // The length of -1 tells libbson that the text ends in a NUL. A parse failure fills the
    // caller's error, so a malformed definition is reported the same way as a refusal by the
    // server.
    BsonPtr def(bson_new_from_json(reinterpret_cast<const uint8_t*>(spec_json), -1, error));
    if (def.get() == nullptr) return false;
    bson_t cmd = BSON_INITIALIZER;
    bson_t indexes;
    BSON_APPEND_UTF8(&cmd, "createIndexes", coll);
    // The child array is written straight into the buffer of cmd, so cmd must not be appended to
    // until bson_append_array_end closes it. The child needs no destroy of its own.
    BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
    // BSON arrays are documents whose keys are the decimal positions, hence "0" for the single
    // definition.
    BSON_APPEND_DOCUMENT(&indexes, "0", def.get());
    bson_append_array_end(&cmd, &indexes);
    // The result is kept rather than returned at once so that cmd is released on success and
    // failure alike.
    const bool ok =
        mongoc_database_write_command_with_opts(db_.get(), &cmd, nullptr, nullptr, error);
    bson_destroy(&cmd);
    return ok;
  }

  // libmongoc reports a failed count as -1. The check is an EXPECT because ASSERT cannot be used
  // in a function that returns a value; the -1 then also fails the caller's comparison.
  int64_t Count(mongoc_collection_t* coll, const bson_t* filter) {
    bson_error_t error;
    const int64_t n =
        mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &error);
    EXPECT_GE(n, 0) << error.message;
    return n;
  }

  // Members are destroyed in reverse order, so the database handle goes before the client it came
  // from. Keep db_ declared after client_.
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri_;
  std::unique_ptr<mongoc_client_t, ClientDeleter> client_;
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> db_;
  std::string db_name_;
};

// Follows one document through insert, find, increment, replace, duplicate insert and delete. The
// steps build on each other: n starts at 5, the increment makes it 6, and the replacement relies
// on that 6.
TEST_F(MongoDevServerTest, CrudKeepsTypesAndCountsExactly) {
  CollectionPtr coll = Collection("crud");
  bson_error_t error;
  BsonPtr doc(
      BCON_NEW("_id", BCON_UTF8("a"), "n", BCON_INT64(5), "tags", "[", BCON_UTF8("x"), "]"));
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error))
      << error.message;

  BsonPtr by_id(BCON_NEW("_id", BCON_UTF8("a")));
  {
    // The found document belongs to the cursor and lasts until the next step or the cursor's end,
    // so the checks on it stay inside this block.
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), by_id.get(), nullptr, nullptr));
    const bson_t* found = nullptr;
    ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &found));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, found, "n"));
    // The type is checked apart from the value because bson_iter_int64 gives 0 for a field of
    // another type; a server that narrowed 5 to 32 bits is then reported as a type error.
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64) << ToJson(found);
    EXPECT_EQ(bson_iter_int64(&it), 5);
  }

  // The increment is a 32-bit 1 applied to a 64-bit 5, so the two operands differ in width on
  // purpose of the later comparison with a 64-bit 6.
  BsonPtr inc(BCON_NEW("$inc", "{", "n", BCON_INT32(1), "}"));
  bson_t reply;
  ASSERT_TRUE(
      mongoc_collection_update_one(coll.get(), by_id.get(), inc.get(), nullptr, &reply, &error))
      << error.message;
  EXPECT_EQ(Int64Field(&reply, "matchedCount"), 1);
  EXPECT_EQ(Int64Field(&reply, "modifiedCount"), 1);
  // libmongoc initialises the reply anew in the next call, so the old contents have to be released
  // before the variable is used again.
  bson_destroy(&reply);

  // Replacing a document by an identical one matches it but modifies nothing.
  BsonPtr same(BCON_NEW("n", BCON_INT64(6), "tags", "[", BCON_UTF8("x"), "]"));
  ASSERT_TRUE(
      mongoc_collection_replace_one(coll.get(), by_id.get(), same.get(), nullptr, &reply, &error))
      << error.message;
  EXPECT_EQ(Int64Field(&reply, "matchedCount"), 1);
  EXPECT_EQ(Int64Field(&reply, "modifiedCount"), 0) << ToJson(&reply);
  bson_destroy(&reply);

  // A scalar compared with an array field matches when one of the elements equals it, so "x" finds
  // the document whose tags are ["x"].
  BsonPtr tag_x(BCON_NEW("tags", BCON_UTF8("x")));
  EXPECT_EQ(Count(coll.get(), tag_x.get()), 1);

  // A second document with the same _id: duplicate key, code 11000.
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  EXPECT_NE(std::string(error.message).find("E11000 duplicate key error"), std::string::npos)
      << error.message;

  ASSERT_TRUE(mongoc_collection_delete_one(coll.get(), by_id.get(), nullptr, &reply, &error))
      << error.message;
  EXPECT_EQ(Int64Field(&reply, "deletedCount"), 1);
  bson_destroy(&reply);
  // An empty filter matches the whole collection. One document was deleted, so a count of 0 also
  // shows that the refused duplicate left nothing behind.
  BsonPtr all(bson_new());
  EXPECT_EQ(Count(coll.get(), all.get()), 0);
}

// A unique index over an array holds one entry per distinct element, so two documents collide as
// soon as they share a single tag, even if the arrays differ.
TEST_F(MongoDevServerTest, UniqueMultikeyIndexRejectsASharedElement) {
  CollectionPtr coll = Collection("multikey");
  bson_error_t error;
  ASSERT_TRUE(
      CreateIndex("multikey", R"({"key": {"tags": 1}, "name": "tags_1", "unique": true})", &error))
      << error.message;
  struct Case {
    const char* json;
    bool accepted;
  };
  // Order matters, since accepted documents stay for the later cases. ["d", "b"] fails on the "b"
  // of the first document, and the scalar "a" is indexed like a one-element array and fails on its
  // "a". The last case shows that inserts still work after refusals.
  const Case cases[] = {
      {R"({"tags": ["a", "b"]})", true},
      {R"({"tags": ["c", "c"]})", true},  // repeats within one document are fine
      {R"({"tags": ["d", "b"]})", false},
      {R"({"tags": "a"})", false},
      {R"({"tags": ["e"]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(c.json), -1, &error));
    ASSERT_NE(doc.get(), nullptr) << error.message;
    // The documents carry no _id and libmongoc adds a fresh one to what it sends, so a
    // duplicate-key error here can come from tags alone.
    const bool ok = mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error);
    EXPECT_EQ(ok, c.accepted) << error.message;
    if (!c.accepted) {
      EXPECT_EQ(error.code, 11000u) << error.message;
    }
  }
}

TEST_F(MongoDevServerTest, PartialUniqueIndexLeavesOtherDocumentsOut) {
  CollectionPtr coll = Collection("partial");
  bson_error_t error;
  ASSERT_TRUE(CreateIndex("partial",
                          R"({"key": {"email": 1}, "name": "email_1", "unique": true,
          "partialFilterExpression": {"email": {"$type": "string"}}})",
                          &error))
      << error.message;
  BsonPtr none(bson_new());
  BsonPtr null_email(BCON_NEW("email", BCON_NULL));
  BsonPtr email(BCON_NEW("email", BCON_UTF8("a@example.com")));
  // Missing and null addresses are not of type string, so the partial filter keeps them out of the
  // index and both go in twice. The string address goes in once here; its second insert, below, is
  // the one that must fail.
  for (const bson_t* doc :
       {none.get(), none.get(), null_email.get(), null_email.get(), email.get()}) {
    EXPECT_TRUE(mongoc_collection_insert_one(coll.get(), doc, nullptr, nullptr, &error))
        << error.message;
  }
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), email.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  // The text must name the index and the offending value, not just carry the code, which tells a
  // collision on email from one on _id.
  EXPECT_NE(std::string(error.message).find("index: email_1 dup key: { email: \"a@example.com\" }"),
            std::string::npos)
      << error.message;
}

TEST_F(MongoDevServerTest, FindAndModifyReturnsNewDocumentsAndUpserts) {
  CollectionPtr coll = Collection("fam");
  bson_error_t error;
  BsonPtr doc(BCON_NEW("_id", BCON_INT32(1), "n", BCON_INT32(1)));
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error));

  // One options object serves both calls: the update set here stays in force, while the flags are
  // replaced before the second call.
  std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter> opts(
      mongoc_find_and_modify_opts_new());
  BsonPtr inc(BCON_NEW("$inc", "{", "n", BCON_INT32(1), "}"));
  mongoc_find_and_modify_opts_set_update(opts.get(), inc.get());
  mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);
  BsonPtr by_id(BCON_NEW("_id", BCON_INT32(1)));
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_find_and_modify_with_opts(coll.get(), by_id.get(), opts.get(),
                                                          &reply, &error))
      << error.message;
  // The stored n was 1 and the update adds 1. RETURN_NEW asks for the document after the update;
  // without it the reply would hold the old value, 1.
  EXPECT_EQ(Int64Field(&reply, "value.n"), 2) << ToJson(&reply);
  EXPECT_EQ(Int64Field(&reply, "lastErrorObject.n"), 1);
  bson_destroy(&reply);

  // Combining two enumerators with | gives an integer in C++, so the result has to be cast back to
  // the flag type.
  mongoc_find_and_modify_opts_set_flags(
      opts.get(), static_cast<mongoc_find_and_modify_flags_t>(MONGOC_FIND_AND_MODIFY_UPSERT |
                                                              MONGOC_FIND_AND_MODIFY_RETURN_NEW));
  BsonPtr missing(BCON_NEW("_id", BCON_INT32(7)));
  ASSERT_TRUE(mongoc_collection_find_and_modify_with_opts(coll.get(), missing.get(), opts.get(),
                                                          &reply, &error))
      << error.message;
  // No document has _id 7, so the upsert makes one from the filter, and $inc on an absent field
  // starts from zero: n becomes 1. The reply names the new document's id, 7, under upserted.
  EXPECT_EQ(Int64Field(&reply, "value.n"), 1) << ToJson(&reply);
  EXPECT_EQ(Int64Field(&reply, "lastErrorObject.upserted"), 7) << ToJson(&reply);
  bson_destroy(&reply);
}

TEST_F(MongoDevServerTest, AggregateGroupsWithFirst) {
  CollectionPtr coll = Collection("agg");
  bson_error_t error;
  const char* docs[] = {R"({"k": "b", "n": 3})", R"({"k": "a", "n": 2})", R"({"k": "a", "n": 1})",
                        R"({"k": "c", "n": 9})"};
  for (const char* json : docs) {
    BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error));
  }
  // $match drops c, as 9 is not below 5. Sorting by n gives a:1, a:2, b:3, so $first picks 1 for a
  // and 3 for b; in insertion order a would give 2. The last sort is needed because $group
  // promises no output order.
  BsonPtr pipeline(BCON_NEW("pipeline", "[",                                                    //
                            "{", "$match", "{", "n", "{", "$lt", BCON_INT32(5), "}", "}", "}",  //
                            "{", "$sort", "{", "n", BCON_INT32(1), "}", "}",                    //
                            "{", "$group", "{", "_id", BCON_UTF8("$k"), "first", "{", "$first",
                            BCON_UTF8("$n"), "}", "}", "}",  //
                            "{", "$sort", "{", "_id", BCON_INT32(1), "}", "}", "]"));
  CursorPtr cursor(
      mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr));
  std::vector<std::string> got;
  const bson_t* out = nullptr;
  while (mongoc_cursor_next(cursor.get(), &out)) got.push_back(ToJson(out));
  // mongoc_cursor_next returns false at the end and on failure alike, so the error has to be asked
  // for before the results mean anything.
  ASSERT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  EXPECT_EQ(got, (std::vector<std::string>{R"({ "_id" : "a", "first" : 1 })",
                                           R"({ "_id" : "b", "first" : 3 })"}));
}

// With 250 documents and a batch size of 40, the result takes seven batches, six of 40 and one of
// 10, so the cursor has to fetch more from the server several times.
TEST_F(MongoDevServerTest, CursorLongerThanOneBatch) {
  CollectionPtr coll = Collection("many");
  constexpr int kDocs = 250;
  std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter> bulk(
      mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr));
  for (int i = 0; i < kDocs; ++i) {
    BsonPtr doc(BCON_NEW("_id", BCON_INT32(i)));
    mongoc_bulk_operation_insert(bulk.get(), doc.get());
  }
  bson_error_t error;
  bson_t reply;
  // Execute returns the id of the server used, and 0 on failure, hence the comparison with zero
  // rather than a boolean test.
  ASSERT_NE(mongoc_bulk_operation_execute(bulk.get(), &reply, &error), 0u) << error.message;
  bson_destroy(&reply);

  BsonPtr filter(bson_new());
  BsonPtr opts(BCON_NEW("batchSize", BCON_INT32(40), "sort", "{", "_id", BCON_INT32(-1), "}"));
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  int seen = 0;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // The sort is descending, so the first id is 249 and the one after it 248. A batch that was
    // lost, repeated or out of order breaks the sequence at the document where it happens.
    EXPECT_EQ(Int64Field(doc, "_id"), kDocs - 1 - seen);
    ++seen;
  }
  ASSERT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  EXPECT_EQ(seen, kDocs);
}

TEST_F(MongoDevServerTest, GridFsBucketUploadDownloadDelete) {
  bson_error_t error;
  std::unique_ptr<mongoc_gridfs_bucket_t, BucketDeleter> bucket(
      mongoc_gridfs_bucket_new(db_.get(), nullptr, nullptr, &error));
  ASSERT_NE(bucket, nullptr) << error.message;

  constexpr size_t kSize = 1000001;
  std::vector<uint8_t> data(kSize);
  // The product's low byte repeats after 256 bytes, and the shifted term changes it from one
  // 512-byte block to the next, so chunks put together in the wrong order do not compare equal.
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));

  bson_value_t id;
  id.value_type = BSON_TYPE_UTF8;
  std::string id_text = "file-1";
  // The value borrows the buffer of id_text, which must stay alive and unchanged until the last
  // use of id at the end of the test. For the same reason bson_value_destroy must not be called on
  // it.
  id.value.v_utf8.str = id_text.data();
  id.value.v_utf8.len = static_cast<uint32_t>(id_text.size());

  {
    StreamPtr up(mongoc_gridfs_bucket_open_upload_stream_with_id(bucket.get(), &id, "blob.bin",
                                                                 nullptr, &error));
    ASSERT_NE(up, nullptr) << error.message;
    // Uneven writes cross chunk boundaries.
    size_t off = 0;
    while (off < kSize) {
      // Nine writes of 100003 bytes and a last one of 99974 make up the 1000001. The third covers
      // bytes 200006 to 300008 and so spans the chunk boundary at 261120.
      const size_t n = std::min<size_t>(100003, kSize - off);
      ASSERT_EQ(mongoc_stream_write(up.get(), data.data() + off, n, 0), static_cast<ssize_t>(n));
      off += n;
    }
    // Closing writes out the buffered remainder and the file's own document, so the result is
    // checked here, while the stream still exists, and before the chunks are counted.
    ASSERT_EQ(mongoc_stream_close(up.get()), 0);
    EXPECT_FALSE(mongoc_gridfs_bucket_stream_error(up.get(), &error)) << error.message;
  }

  CollectionPtr chunks = Collection("fs.chunks");
  BsonPtr of_file(BCON_NEW("files_id", BCON_UTF8("file-1")));
  // 255 KiB is 261120 bytes: three full chunks hold 783360, and the remaining 216641 need a
  // fourth.
  EXPECT_EQ(Count(chunks.get(), of_file.get()), 4);  // 255 KiB chunks

  {
    StreamPtr down(mongoc_gridfs_bucket_open_download_stream(bucket.get(), &id, &error));
    ASSERT_NE(down, nullptr) << error.message;
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    for (;;) {
      // A minimum of one byte lets a read return less than the buffer holds, so the loop goes on
      // until 0, the end of the file; a negative count is an error.
      const ssize_t n = mongoc_stream_read(down.get(), buf, sizeof buf, 1, 0);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_FALSE(mongoc_gridfs_bucket_stream_error(down.get(), &error)) << error.message;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a million bytes; the size is
    // reported instead.
    EXPECT_TRUE(got == data) << "downloaded " << got.size() << " bytes";
  }

  // Deleting has to remove the chunks and the entry in fs.files, so both are counted, and opening
  // the same id afterwards must fail.
  ASSERT_TRUE(mongoc_gridfs_bucket_delete_by_id(bucket.get(), &id, &error)) << error.message;
  EXPECT_EQ(Count(chunks.get(), of_file.get()), 0);
  CollectionPtr files = Collection("fs.files");
  BsonPtr all(bson_new());
  EXPECT_EQ(Count(files.get(), all.get()), 0);
  StreamPtr gone(mongoc_gridfs_bucket_open_download_stream(bucket.get(), &id, &error));
  EXPECT_EQ(gone, nullptr);
}

}  // namespace
}  // namespace vornal::testing
