#include "cmd/api/usergrpcserver/request_text.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vornal/user/v1/user_service.pb.h"

namespace vornal::usergrpcserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every message of the user service's schema files, nested ones included.
void CollectMessages(const google::protobuf::Descriptor& message,
                     std::vector<const google::protobuf::Descriptor*>& out) {
  out.push_back(&message);
  for (int i = 0; i < message.nested_type_count(); ++i) {
    CollectMessages(*message.nested_type(i), out);
  }
}

void CollectFile(const google::protobuf::FileDescriptor& file,
                 absl::flat_hash_set<const google::protobuf::FileDescriptor*>& seen,
                 std::vector<const google::protobuf::Descriptor*>& out) {
  if (!seen.insert(&file).second) return;
  if (file.package().rfind("vornal.", 0) != 0) return;
  for (int i = 0; i < file.message_type_count(); ++i) CollectMessages(*file.message_type(i), out);
  for (int i = 0; i < file.dependency_count(); ++i) CollectFile(*file.dependency(i), seen, out);
}

TEST(SecretFieldsTest, EverySecretLookingFieldOfTheUserSchemaIsMasked) {
  // Links the generated schema into the pool.
  (void)user::v1::CreateAccountRequest::descriptor();
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "vornal/user/v1/user_service.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 1);
  absl::flat_hash_set<const google::protobuf::FileDescriptor*> seen;
  std::vector<const google::protobuf::Descriptor*> messages;
  CollectFile(*file, seen, messages);
  ASSERT_GT(messages.size(), 100u);

  absl::flat_hash_set<std::string> found;
  for (const google::protobuf::Descriptor* message : messages) {
    for (int i = 0; i < message->field_count(); ++i) {
      const google::protobuf::FieldDescriptor& field = *message->field(i);
      for (const char* secret : {"password", "private_key", "card_number", "cvc"}) {
        if (field.name().find(secret) == std::string::npos) continue;
        EXPECT_TRUE(IsSecretField(field)) << field.full_name() << " is not masked";
        found.insert(field.full_name());
      }
    }
  }
  // And the masked set names no field that is gone.
  for (const std::string& name : SecretFieldNames()) {
    EXPECT_TRUE(found.contains(name) ||
                google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(name) !=
                    nullptr)
        << name;
  }
}

TEST(MaskedRequestTextTest, SecretsShowAsStarsAtAnyDepth) {
  user::v1::CreateAccountRequest account;
  account.set_password("hunter2-password");
  account.mutable_account()->set_email("a@example.com");

  user::v1::CreateApiKeyResponse api_key;
  api_key.mutable_api_key()->set_private_key("PRIVATE-KEY-TEXT");

  user::v1::FindPaymentMethodsResponse cards;
  cards.add_payment_methods()->set_card_number("4242424242424242");
  cards.add_payment_methods()->set_card_cvc("737");

  user::v1::CreateChassisRequest chassis;
  chassis.mutable_chassis()->set_name("rack-1");

  struct Case {
    std::string name;
    const google::protobuf::Message* message;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"top-level password", &account, {"a@example.com", "***"}, {"hunter2-password"}},
      {"nested private key", &api_key, {"***"}, {"PRIVATE-KEY-TEXT"}},
      {"repeated card fields", &cards, {"***"}, {"4242424242424242", "737"}},
      {"no secret", &chassis, {"rack-1"}, {"***"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = MaskedRequestText(*c.message);
    for (const std::string& s : c.shown) EXPECT_THAT(text, HasSubstr(s));
    for (const std::string& s : c.hidden) EXPECT_THAT(text, Not(HasSubstr(s)));
  }
  // The caller's message is left as it was.
  EXPECT_EQ(account.password(), "hunter2-password");
}

}  // namespace
}  // namespace vornal::usergrpcserver
