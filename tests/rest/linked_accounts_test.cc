// The linked-account resource of the REST endpoint over the real user service, MongoDB
// development server and redis-server, driven by curl.

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/model/linked_account.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::resttest {
namespace {

using LinkedUser = testing::UserServiceFixture::NewUserResult;

// Sends real HTTP requests to the linked-account routes and checks both the answers and, read past
// the REST layer, what the store then holds. A test makes its own users, whose key becomes the
// bearer credential, creates records with Link, sends the request under test and compares the
// answer with Stored or with a further list request. The server and stores are reached through
// rest() and users(), which the static helpers use too. The expected lists therefore rest on users
// that the test itself made, not on an empty store.
class LinkedAccountTest : public RestSuite<LinkedAccountTest> {
 protected:
  static std::string Credential(const LinkedUser& user) { return "Bearer " + user.key; }

  // `user` is the account to link and need not be the caller, which is how the refusal tests name
  // somebody else. The default email lets a test tell an untouched record from an updated one.
  static std::string Body(const std::string& idp, const std::string& user,
                          const std::string& email = "someone@example.com") {
    // nlohmann turns a list of pairs that start with a string into an object, so each inner pair
    // of braces becomes one member. dump() also escapes the values.
    return nlohmann::json({{"linkedAccount",
                            {{"idp", idp},
                             {"user", user},
                             {"identity",
                              {{"email", email},
                               {"preferredUsername", "someone"},
                               {"userId", "4711"},
                               {"username", "Some One"}}}}}})
        .dump();
  }

  // A linked account that the REST create made for `user`'s own account.
  static std::string Link(const LinkedUser& user, const std::string& idp) {
    const Answer created =
        rest().Call("POST", "/v1/linkedAccounts", Credential(user), Body(idp, user.id));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return the id. A refused create is recorded as a failure and the calling test goes on.
    EXPECT_EQ(created.status, 201) << created.body;
    return BodyJson(created)["linkedAccount"].value("id", "");
  }

  // Reads through the DAO with no credential, so it also shows what a refused request left behind.
  // The id must belong to a stored record, since value() has nothing to return otherwise.
  static model::LinkedAccount Stored(const std::string& id) {
    return users().stores().linked_accounts_dao->FindByID(id).value();
  }
};

TEST_F(LinkedAccountTest, CreateSideLoadsTheLinkedUser) {
  const LinkedUser user = users().NewUser("lacreate");
  // One round with curl's default protocol, one speaking HTTP/2 from the first byte. Both go
  // through the same user, so the second round finds the first round's link already there.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--http2-prior-knowledge"}}) {
    const std::string idp = extra.empty() ? "GitHub" : "GitLab";
    SCOPED_TRACE(idp);
    const Answer created = rest().Call("POST", "/v1/linkedAccounts", Credential(user),
                                       Body(idp, user.id, "a<b>&c@example.com"), extra);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.Header("content-type"), "application/json");
    const nlohmann::json answer = BodyJson(created);
    const std::string id = answer["linkedAccount"].value("id", "");
    // The length check also protects the replacements below: an empty id used as a pattern would
    // match at every position of the text.
    ASSERT_EQ(id.size(), 20u) << created.body;

    // The record in declared member order with "<>&" escaped; the side-loaded user after it
    // (envelope members sorted).
    static const std::regex time(R"re("(createdAt|updatedAt)":"[^"]*")re");
    // Cutting before ",\"users\":" drops the envelope's closing brace too, so the expected text
    // ends with the record's own brace. Without side-loaded users, find gives npos, the whole body
    // is kept and the comparison fails.
    const std::string record = created.body.substr(0, created.body.find(",\"users\":"));
    // $1 puts the matched member name back, so both time stamps keep their names and only their
    // values become T.
    std::string normalized = std::regex_replace(record, time, "\"$1\":\"T\"");
    normalized = std::regex_replace(normalized, std::regex(id), "ID");
    // One replacement covers three members: user, createdBy and updatedBy all hold the caller's
    // id.
    normalized = std::regex_replace(normalized, std::regex(user.id), "USER");
    EXPECT_EQ(normalized,
              "{\"linkedAccount\":{\"id\":\"ID\",\"identity\":{\"email\":"
              "\"a\\u003cb\\u003e\\u0026c@example.com\",\"emailVerified\":false,"
              "\"preferredUsername\":\"someone\",\"userId\":\"4711\",\"username\":\"Some One\"},"
              "\"idp\":\"" +
                  idp +
                  "\",\"user\":\"USER\",\"createdAt\":\"T\",\"createdBy\":\"USER\","
                  "\"updatedAt\":\"T\",\"updatedBy\":\"USER\"}");

    ASSERT_EQ(answer["users"].size(), 1u) << created.body;
    const nlohmann::json& linked = answer["users"][0];
    EXPECT_EQ(linked.value("id", ""), user.id);
    EXPECT_FALSE(linked.contains("password"));
    const std::vector<std::string> links =
        linked.value("linkedAccounts", std::vector<std::string>{});
    // Searched for rather than compared with the whole list: in the second round the user has the
    // GitHub and the GitLab record.
    EXPECT_NE(std::find(links.begin(), links.end(), id), links.end()) << created.body;
    // The request body names no creator, so this id can only come from the credential.
    EXPECT_EQ(Stored(id).created_by_user_id, user.id);
  }
}

TEST_F(LinkedAccountTest, OnlyTheCallersOwnAccountIsLinked) {
  const LinkedUser user = users().NewUser("laown");
  const LinkedUser other = users().NewUser("laother");
  const std::string id = Link(user, "GitHub");

  const Answer foreign_create =
      rest().Call("POST", "/v1/linkedAccounts", Credential(user), Body("GitLab", other.id));
  EXPECT_EQ(foreign_create.status, 403);
  EXPECT_EQ(foreign_create.body,
            "rpc error: code = PermissionDenied desc = A linked account may only link the "
            "caller's own account");
  // The caller may change this record, but not hand it to another account. The stored user_id is
  // read next to show that the refusal came before any write.
  const Answer foreign_move =
      rest().Call("PUT", "/v1/linkedAccounts/" + id, Credential(user), Body("GitHub", other.id));
  EXPECT_EQ(foreign_move.status, 403);
  EXPECT_EQ(Stored(id).user_id, user.id);
  // Still the one record from Link, so the refused create stored nothing. The other user's empty
  // list shows the same from the other side.
  EXPECT_EQ(
      BodyJson(rest().Call("GET", "/v1/linkedAccounts", Credential(user)))["linkedAccounts"].size(),
      1u);
  EXPECT_EQ(rest().Call("GET", "/v1/linkedAccounts", Credential(other)).body,
            "{\"linkedAccounts\":[]}\n");

  // Another user's record is neither read, changed nor deleted.
  EXPECT_EQ(rest().Call("GET", "/v1/linkedAccounts/" + id, Credential(other)).status, 403);
  // The body names the caller's own account, so the rule on linking is met and the 403 has to come
  // from access to the record.
  EXPECT_EQ(
      rest()
          .Call("PUT", "/v1/linkedAccounts/" + id, Credential(other), Body("GitHub", other.id))
          .status,
      403);
  const Answer foreign_delete =
      rest().Call("DELETE", "/v1/linkedAccounts/" + id, Credential(other));
  EXPECT_EQ(foreign_delete.status, 403);
  EXPECT_EQ(foreign_delete.body,
            "rpc error: code = PermissionDenied desc = You are not authorized to delete this "
            "record");
  // The owner can still read the record, so the refused deletion did not remove it.
  EXPECT_EQ(rest().Call("GET", "/v1/linkedAccounts/" + id, Credential(user)).status, 200);
}

TEST_F(LinkedAccountTest, ListFilters) {
  const LinkedUser user = users().NewUser("lafilter");
  const LinkedUser other = users().NewUser("lafilterother");
  const std::string github = Link(user, "GitHub");
  const std::string gitlab = Link(user, "GitLab");
  (void)Link(other, "GitHub");
  struct Case {
    // `query` is sent as it stands after the "?", so it is already percent-encoded:
    // filter%5Buser%5D=x is filter[user]=x.
    std::string name, query;
    std::vector<std::string> want;
  };
  // The other user's record is in no expected list, even when the filter asks for it. A repeated
  // filter is dropped and gives the full list, while an empty one is applied and matches nothing.
  // The operator case decodes to {"$ne":null}: run as a MongoDB operator it would match the
  // caller's records, as plain text it matches no user id.
  const std::vector<Case> cases = {
      {"no filter", "", {github, gitlab}},
      {"by user", "filter%5Buser%5D=" + user.id, {github, gitlab}},
      {"another user", "filter%5Buser%5D=" + other.id, {}},
      {"user twice is ignored",
       "filter%5Buser%5D=" + other.id + "&filter%5Buser%5D=" + other.id,
       {github, gitlab}},
      {"empty user is the empty text", "filter%5Buser%5D=", {}},
      {"by creator", "filter%5BcreatedBy%5D=" + user.id, {github, gitlab}},
      {"another creator", "filter%5BcreatedBy%5D=" + other.id, {}},
      {"operator text is plain", "filter%5Buser%5D=%7B%22%24ne%22%3Anull%7D", {}},
      {"identity provider is not a filter", "filter%5Bidp%5D=GitLab", {github, gitlab}},
      {"unknown parameter", "colour=red", {github, gitlab}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("GET", "/v1/linkedAccounts?" + c.query, Credential(user));
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (c.want.empty()) {
      // The exact text pins an empty array, where null or a left-out member would be a different
      // answer to clients.
      EXPECT_EQ(answer.body, "{\"linkedAccounts\":[]}\n");
    } else {
      EXPECT_EQ(RecordIds(BodyJson(answer)["linkedAccounts"]), c.want) << answer.body;
    }
  }
}

TEST_F(LinkedAccountTest, UpdateWritesThePathsRecordAndAnswersItAlone) {
  const LinkedUser user = users().NewUser("laupdate");
  const std::string first = Link(user, "GitHub");
  const std::string second = Link(user, "GitLab");

  nlohmann::json body = nlohmann::json::parse(Body("GitHub", user.id, "new@example.com"));
  // The body claims the second record's id while the path names the first. The path has to win, or
  // the update would land on the wrong record.
  body["linkedAccount"]["id"] = second;
  const Answer updated =
      rest().Call("PUT", "/v1/linkedAccounts/" + first, Credential(user), body.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  const nlohmann::json answer = BodyJson(updated);
  // The envelope has a single member: unlike a create, an update side-loads no users.
  EXPECT_EQ(answer.size(), 1u) << updated.body;
  EXPECT_EQ(answer["linkedAccount"].value("id", ""), first);
  EXPECT_EQ(answer["linkedAccount"]["identity"].value("email", ""), "new@example.com");
  EXPECT_EQ(Stored(first).identity.email, "new@example.com");
  EXPECT_EQ(Stored(second).identity.email, "someone@example.com");
  // The body said GitHub, so GitLab here proves that the second record was not written.
  EXPECT_EQ(Stored(second).identity_provider, "GitLab");
}

TEST_F(LinkedAccountTest, DeleteSideLoadsTheLinkedUserWhileItIsStored) {
  const LinkedUser user = users().NewUser("ladelete");
  const std::string id = Link(user, "GitHub");
  const Answer deleted = rest().Call("DELETE", "/v1/linkedAccounts/" + id, Credential(user));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Header("content-type"), "application/json");
  const nlohmann::json answer = BodyJson(deleted);
  EXPECT_FALSE(answer.contains("linkedAccount"));
  // The user is answered because the deletion changed it: its account no longer has this link.
  EXPECT_EQ(RecordIds(answer["users"]), std::vector<std::string>{user.id}) << deleted.body;
  EXPECT_EQ(rest().Call("GET", "/v1/linkedAccounts", Credential(user)).body,
            "{\"linkedAccounts\":[]}\n");

  // A record of the caller's that links an account the caller may not read (stored behind the
  // service's back): the deletion answers no changed account, so 204.
  const LinkedUser unreadable = users().NewUser("ladeleteunreadable");
  // A POST naming this user would be refused with 403, so the record is written through the DAO.
  // With the caller as its creator, the caller may still delete it.
  model::LinkedAccount foreign;
  foreign.identity_provider = "GitHub";
  foreign.user_id = unreadable.id;
  foreign.created_by_user_id = user.id;
  foreign.updated_by_user_id = user.id;
  ASSERT_TRUE(users().stores().linked_accounts_dao->Create(foreign).ok());
  const Answer bare = rest().Call("DELETE", "/v1/linkedAccounts/" + foreign.id, Credential(user));
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.body, "");

  // The id has the 20 characters of a real one, so the 404 is about a record that does not exist
  // rather than the form of the id.
  const Answer unknown =
      rest().Call("DELETE", "/v1/linkedAccounts/ffffffffffffffffffff", Credential(user));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(absl::StrContains(unknown.body, "No such linked account")) << unknown.body;
  EXPECT_EQ(rest().Call("GET", "/v1/linkedAccounts/ffffffffffffffffffff", Credential(user)).status,
            404);
}

TEST_F(LinkedAccountTest, BodiesThatDoNotDecodeOrValidateStoreNothing) {
  const LinkedUser user = users().NewUser("labad");
  const std::string id = Link(user, "GitHub");
  struct Case {
    std::string name, method, path, body;
    std::string logged;                // the error line's message
    std::vector<std::string> details;  // validation errors; empty: a decoding failure
  };
  const std::string create = "/v1/linkedAccounts";
  const std::string update = "/v1/linkedAccounts/" + id;
  // The create and update routes word this message differently, "linked account" against
  // "linkedAccount", so each case must carry the text of its own route.
  const std::string create_decode = "level=error msg=\"Failed decoding linked account\"";
  const std::string update_decode = "level=error msg=\"Failed decoding linkedAccount\"";
  // Validation failures are logged at debug level, unlike the decoding failures, which are logged
  // as errors.
  const std::string invalid = "level=debug msg=\"Linked account validation failed\"";
  const std::vector<Case> cases = {
      {"empty create", "POST", create, "", create_decode, {}},
      {"create not JSON", "POST", create, "{", create_decode, {}},
      {"create envelope of the wrong type",
       "POST",
       create,
       R"({"linkedAccount":"x"})",
       create_decode,
       {}},
      {"create member of the wrong type",
       "POST",
       create,
       R"({"linkedAccount":{"idp":1}})",
       create_decode,
       {}},
      {"update envelope of the wrong type",
       "PUT",
       update,
       R"({"linkedAccount":[]})",
       update_decode,
       {}},
      {"update not JSON", "PUT", update, "nope", update_decode, {}},
      {"create without anything",
       "POST",
       create,
       R"({"linkedAccount":{}})",
       invalid,
       {"An identity provider name is required", "A reference to a user is required"}},
      {"update without a user",
       "PUT",
       update,
       R"({"linkedAccount":{"idp":"GitLab"}})",
       invalid,
       {"A reference to a user is required"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured anew for each case and before the request, so a line logged by an earlier case
    // cannot satisfy this one.
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    const Answer answer = rest().Call(c.method, c.path, Credential(user), c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_TRUE(log->Contains(c.logged)) << absl::StrJoin(log->Lines(), "");
    const nlohmann::json errors = BodyJson(answer)["errors"];
    ASSERT_TRUE(errors.is_array()) << answer.body;
    if (c.details.empty()) {
      ASSERT_EQ(errors.size(), 1u) << answer.body;
      EXPECT_EQ(errors[0].value("status", ""), "400");
      continue;
    }
    // Must be an ASSERT: the loop indexes errors by position and would read past the end of a
    // shorter array. The order counts as well, identity provider before user.
    ASSERT_EQ(errors.size(), c.details.size()) << answer.body;
    for (size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ(errors[i].value("detail", ""), c.details[i]);
      EXPECT_EQ(errors[i].value("title", ""), "Validation Error");
    }
  }
  // Only the record from the start is listed, so none of the refused creates stored anything. The
  // provider check after it does the same for the updates, one of which asked for GitLab.
  EXPECT_EQ(RecordIds(BodyJson(
                rest().Call("GET", "/v1/linkedAccounts", Credential(user)))["linkedAccounts"]),
            std::vector<std::string>{id});
  EXPECT_EQ(Stored(id).identity_provider, "GitHub");
  // The email alone is 4 * 1024 * 1024 = 4194304 bytes, so the body is a little over 4 MiB. It is
  // well-formed JSON with both required members, which leaves its size as the reason for the 413.
  const std::string oversized =
      absl::StrCat(R"({"linkedAccount":{"idp":"GitLab","user":")", user.id,
                   R"(","identity":{"email":")", std::string(4 * 1024 * 1024, 'a'), R"("}}})");
  EXPECT_EQ(rest().Call("POST", create, Credential(user), oversized).status, 413);
  EXPECT_EQ(rest().Call("PUT", update, Credential(user), oversized).status, 413);
  EXPECT_EQ(rest().Call("PATCH", update, Credential(user), "{}").status, 405);
}

}  // namespace
}  // namespace vornal::resttest
