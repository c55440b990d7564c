// The five payment-method operations, in process with billing on (adapter on the Stripe fake)
// and off.

#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/billing_helpers.h"
#include "vornal/user/v1/payment_method.pb.h"

namespace vornal::usergrpcservertest {
namespace {

// Drives the payment-method calls in process and checks three things: the answers, the stored
// cards and the requests that reach the Stripe fake. The fixture's helpers build a request, act as
// the named caller and hand back the payment method or the failing status, so a test reads as a
// series of calls by users. Cards enter through Create, which goes through the service, or through
// PutCard, which can put a Stripe id on file. Effects on cards other than the one answered are
// read back with StoredCard and IsDefault. The last test leaves the fixture aside and builds a
// service without billing.
class PaymentMethodsTest : public BillingTest {
 protected:
  absl::StatusOr<user::v1::PaymentMethod> Create(const std::string& caller, bool is_default,
                                                 const std::string& user_id = "") {
    user::v1::CreatePaymentMethodRequest request;
    user::v1::PaymentMethod& card = *request.mutable_payment_method();
    card.set_card_number(kCardNumber);
    card.set_card_cvc(kCardCVC);
    card.set_card_country("NZ");
    card.set_card_brand("visa");
    card.set_card_exp_month("11");
    card.set_card_exp_year("2030");
    card.set_card_last_4("4242");
    card.set_default_(is_default);
    // Left unset unless a test passes an id; one test names another user here to show that the
    // caller still becomes the owner.
    if (!user_id.empty()) card.set_user_id(user_id);
    grpc::CallContext ctx = f_.CallAs(caller);
    absl::StatusOr<user::v1::CreatePaymentMethodResponse> response =
        f_.service().CreatePaymentMethod(ctx, request);
    if (!response.ok()) return response.status();
    return response->payment_method();
  }

  // Besides the id and the flag, each request carries a last-four of "0000" and a Stripe id of
  // "pm_sneaky". Neither may reach the record, so a test that reads the card after a successful
  // update can check that the old values survived.
  absl::StatusOr<user::v1::PaymentMethod> Update(const std::string& caller, const std::string& id,
                                                 bool is_default) {
    user::v1::UpdatePaymentMethodRequest request;
    request.mutable_payment_method()->set_id(id);
    request.mutable_payment_method()->set_default_(is_default);
    request.mutable_payment_method()->set_card_last_4("0000");
    (*request.mutable_payment_method()->mutable_private_metadata())["stripeID"] = "pm_sneaky";
    grpc::CallContext ctx = f_.CallAs(caller);
    absl::StatusOr<user::v1::UpdatePaymentMethodResponse> response =
        f_.service().UpdatePaymentMethod(ctx, request);
    if (!response.ok()) return response.status();
    return response->payment_method();
  }

  // Returns the bare status. What deletion did to the record is read through StoredCard, which
  // still finds the card afterwards.
  absl::Status Delete(const std::string& caller, const std::string& id) {
    user::v1::DeletePaymentMethodRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeletePaymentMethod(ctx, request).status();
  }

  absl::StatusOr<user::v1::PaymentMethod> Find(const std::string& caller, const std::string& id) {
    user::v1::FindPaymentMethodRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    absl::StatusOr<user::v1::FindPaymentMethodResponse> response =
        f_.service().FindPaymentMethod(ctx, request);
    if (!response.ok()) return response.status();
    return response->payment_method();
  }

  // Reads the stored flag, not an answered one, so it also shows changes to cards that the last
  // call did not return, such as a former default losing its flag.
  bool IsDefault(const std::string& id) { return StoredCard(id).is_default; }
};

TEST_F(PaymentMethodsTest, FirstCardIsTheDefaultAndLaterOnesOnlyOnRequest) {
  const std::string ann = f_.NewUser("ann").id;
  absl::StatusOr<user::v1::PaymentMethod> first = Create(ann, false);
  ASSERT_TRUE(first.ok()) << first.status();
  // The request said false: a user's first card becomes the default regardless, so that a user
  // with cards starts out with one. The second card, also sent with false, stays as asked.
  EXPECT_TRUE(first->default_());
  absl::StatusOr<user::v1::PaymentMethod> second = Create(ann, false);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->default_());
  absl::StatusOr<user::v1::PaymentMethod> third = Create(ann, true);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->default_());
  EXPECT_TRUE(IsDefault(first->id()));  // creating clears nothing
  // Three creates, one of them asking to be the default, must leave the fake's request log empty.
  EXPECT_TRUE(stripe_.Requests().empty());
}

TEST_F(PaymentMethodsTest, CardDataIsInputOnlyAndTheCallerOwnsTheCard) {
  const std::string ann = f_.NewUser("ann").id;
  const std::string bob = f_.NewUser("bob").id;
  // The request names bob as the owner while ann makes the call; the checks on the owner and on
  // both lists below depend on this mismatch.
  absl::StatusOr<user::v1::PaymentMethod> created = Create(ann, true, bob);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_FALSE(created->id().empty());
  EXPECT_TRUE(created->has_created_at());
  EXPECT_EQ(created->card_brand(), "visa");
  EXPECT_EQ(created->card_exp_month(), "11");
  EXPECT_EQ(created->card_exp_year(), "2030");
  EXPECT_EQ(created->card_last_4(), "4242");
  // These test presence, not value, so a field sent back set but empty would fail as well.
  EXPECT_FALSE(created->has_card_number());
  EXPECT_FALSE(created->has_card_cvc());
  EXPECT_EQ(created->user_id(), ann);
  EXPECT_EQ(created->created_by_user_id(), ann);

  absl::StatusOr<user::v1::PaymentMethod> found = Find(ann, created->id());
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_FALSE(found->has_card_number());
  EXPECT_FALSE(found->has_card_cvc());
  // The country was sent as "NZ" on creation, yet reading the card back does not reveal it.
  EXPECT_FALSE(found->has_card_country());

  user::v1::FindPaymentMethodsRequest list;
  grpc::CallContext ann_ctx = f_.CallAs(ann);
  grpc::CallContext bob_ctx = f_.CallAs(bob);
  // The card counts for ann, not for bob, although the request named him. Bob's empty list is a
  // successful answer, not an error.
  EXPECT_EQ(f_.service().FindPaymentMethods(ann_ctx, list)->payment_methods_size(), 1);
  absl::StatusOr<user::v1::FindPaymentMethodsResponse> none =
      f_.service().FindPaymentMethods(bob_ctx, list);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->payment_methods_size(), 0);
}

TEST_F(PaymentMethodsTest, DefaultCannotBeDeletedOrUnset) {
  const std::string ann = f_.NewUser("ann").id;
  // Neither request asks for the flag, so the first card becomes the default by the first-card
  // rule and the second does not. The two refusals and the harmless update below need exactly this
  // split.
  const std::string first = Create(ann, false)->id();
  const std::string second = Create(ann, false)->id();

  absl::Status deleted = Delete(ann, first);
  EXPECT_EQ(deleted.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(deleted.message(), "The default payment method may not be deleted");
  // Clearing the flag on the current default would leave ann without one, so the default moves by
  // setting another card instead.
  absl::StatusOr<user::v1::PaymentMethod> unset = Update(ann, first, false);
  EXPECT_EQ(unset.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(unset.status().message(), "A payment method may not be unset as the default");

  // A non-default updated to false: only editor and time change.
  const model::PaymentMethod before = StoredCard(second);
  absl::StatusOr<user::v1::PaymentMethod> same = Update(ann, second, false);
  ASSERT_TRUE(same.ok()) << same.status();
  model::PaymentMethod after = StoredCard(second);
  EXPECT_EQ(after.updated_by_user_id, ann);
  // The update sent "0000" and "pm_sneaky"; comparing with the copy taken beforehand shows that
  // both were dropped.
  EXPECT_EQ(after.card_last_4, before.card_last_4);
  EXPECT_EQ(after.private_metadata, before.private_metadata);
  EXPECT_FALSE(after.is_default);
  EXPECT_TRUE(IsDefault(first));

  // Once the second is the default, the first deletes.
  ASSERT_TRUE(Update(ann, second, true).ok());
  EXPECT_TRUE(IsDefault(second));
  EXPECT_FALSE(IsDefault(first));
  EXPECT_TRUE(Delete(ann, first).ok());
  // Deletion marks the record with a time and keeps it in storage.
  EXPECT_TRUE(StoredCard(first).deleted_at.has_value());
  // No "stripeID" on file: nothing was sent to detach.
  for (const httpclient::ReceivedRequest& request : stripe_.Requests()) {
    EXPECT_FALSE(absl::EndsWith(request.path, "/detach")) << request.path;
  }
}

TEST_F(PaymentMethodsTest, MakingADefaultClearsOthersAndSetsItAtStripe) {
  const std::string ann = f_.NewUser("ann").id;
  // The order matters: the customer's id is needed to attach the payment method, and that method's
  // id then goes on file with the third card.
  const std::string customer = stripe_.AddCustomer(UserRecord(ann).email, ann);
  const std::string pm = stripe_.AddPaymentMethod(kCardNumber, customer);
  // Two defaults at once are possible because creating a card clears no other flag. The update
  // therefore has to clear all of them, not just the first it finds.
  const std::string first = PutCard(ann, true).id;
  const std::string second = PutCard(ann, true).id;
  const std::string third = PutCard(ann, false, pm).id;

  absl::StatusOr<user::v1::PaymentMethod> updated = Update(ann, third, true);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_TRUE(updated->default_());
  EXPECT_EQ(updated->card_last_4(), "4242");  // the request's card fields are ignored
  EXPECT_FALSE(IsDefault(first));
  EXPECT_FALSE(IsDefault(second));
  // A card that loses the flag is itself edited, so it records who caused that.
  EXPECT_EQ(StoredCard(first).updated_by_user_id, ann);
  EXPECT_TRUE(IsDefault(third));
  // The id on file must win over the planted "pm_sneaky", since it is the one that Stripe is given
  // as the customer's default in the next check.
  EXPECT_EQ(StoredCard(third).private_metadata.at("stripeID"), pm);
  EXPECT_EQ(stripe_.Object(customer)["invoice_settings"]["default_payment_method"], pm);
}

TEST_F(PaymentMethodsTest, StripeRefusalLeavesEveryFlag) {
  const std::string ann = f_.NewUser("ann").id;
  const std::string customer = stripe_.AddCustomer(UserRecord(ann).email, ann);
  const std::string pm = stripe_.AddPaymentMethod(kCardNumber, customer);
  const std::string first = PutCard(ann, true).id;
  const std::string second = PutCard(ann, false, pm).id;
  // Setting the default posts to the customer's own path, so failing that one request refuses the
  // update at Stripe.
  stripe_.FailNext("POST", "/v1/customers/" + customer, 402, "card_declined",
                   "Your card was declined.");
  absl::StatusOr<user::v1::PaymentMethod> refused = Update(ann, second, true);
  // A Stripe decline reaches the caller as kUnknown with Stripe's wording unchanged.
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(refused.status().message(), "Your card was declined.");
  // Had the flags moved despite the refusal, the stored default and the one at Stripe would
  // disagree.
  EXPECT_TRUE(IsDefault(first));
  EXPECT_FALSE(IsDefault(second));
}

TEST_F(PaymentMethodsTest, OtherUsersCardsAreRefused) {
  const std::string ann = f_.NewUser("ann").id;
  const std::string bob = f_.NewUser("bob").id;
  const std::string card = Create(ann, false)->id();
  ASSERT_TRUE(Create(ann, false).ok());
  // This card is not the default, so the refusals of bob's update and delete come from ownership
  // and not from the rule protecting the default.
  const std::string other = Create(ann, false)->id();
  EXPECT_EQ(Find(bob, card).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_TRUE(log_->Contains("Unauthorized attempt to access a payment method"));
  EXPECT_EQ(Update(bob, other, true).status().code(), absl::StatusCode::kPermissionDenied);
  absl::Status deleted = Delete(bob, other);
  EXPECT_EQ(deleted.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(deleted.message(), "You are not authorized to delete this record");
  EXPECT_FALSE(StoredCard(other).deleted_at.has_value());
  // An id with no card behind it is kNotFound, distinct from the kPermissionDenied given for
  // another user's card.
  EXPECT_EQ(Find(ann, "000000000000000000000000").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Delete(ann, "000000000000000000000000").message(), "No such payment method");
}

TEST_F(PaymentMethodsTest, DeleteDetachesOnlyTheCallersOwnCard) {
  const std::string ann = f_.NewUser("ann").id;
  const std::string customer = stripe_.AddCustomer(UserRecord(ann).email, ann);
  const std::string own = stripe_.AddPaymentMethod(kCardNumber, customer);
  const std::string stranger = stripe_.AddCustomer("x@example.com", "x");
  const std::string foreign = stripe_.AddPaymentMethod("5555555555554444", stranger);
  // Takes the default flag, so that the cards made in the loop are not the default and may be
  // deleted.
  PutCard(ann, true);
  struct Case {
    std::string name;
    std::string stripe_id;
    bool detached;
  };
  // Just the first row may cause a detach. The second id belongs to another customer, and the ids
  // with slashes, dots or a question mark would alter the request path if they were pasted into
  // it.
  const Case cases[] = {
      {"own card", own, true},
      {"another customer's card", foreign, false},
      {"slash in the id", "../customers/" + customer, false},
      {"dot dot", "..", false},
      {"question mark", own + "?x=1", false},
      {"empty id", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::PaymentMethod card = PutCard(ann, false);
    // The empty id is let through by name, so that its card holds the "stripeID" key with an empty
    // value instead of having no key.
    if (!c.stripe_id.empty() || c.name == "empty id") {
      card.private_metadata = {{"stripeID", c.stripe_id}};
      ASSERT_TRUE(f_.stores().payment_methods_dao->Update(card).ok());
    }
    // The fake's log grows over all rows; requests from this index on belong to this row's delete.
    const size_t before = stripe_.Requests().size();
    // Not detaching is no failure: the call succeeds and the record is marked deleted in every
    // row.
    EXPECT_TRUE(Delete(ann, card.id).ok());
    EXPECT_TRUE(StoredCard(card.id).deleted_at.has_value());
    size_t detaches = 0;
    for (size_t i = before; i < stripe_.Requests().size(); ++i) {
      if (absl::EndsWith(stripe_.Requests()[i].path, "/detach")) ++detaches;
    }
    EXPECT_EQ(detaches, c.detached ? 1u : 0u);
  }
  // Detaching clears the customer at Stripe, while the other customer's card stays attached.
  EXPECT_TRUE(stripe_.Object(own)["customer"].is_null());
  EXPECT_EQ(stripe_.Object(foreign)["customer"], stranger);
}

TEST(PaymentMethodsWithoutBillingTest, WritesAreUnavailableReadsWork) {
  testing::UserServiceFixture f;
  const std::string ann = f.NewUser("ann").id;
  model::PaymentMethod stored;
  stored.user_id = ann;
  stored.created_by_user_id = ann;
  // Stored through the DAO because the service refuses writes here. The requests below take the
  // card's id from this object after the call.
  ASSERT_TRUE(f.stores().payment_methods_dao->Create(stored).ok());
  grpc::CallContext nobody = f.NoIdentity();
  grpc::CallContext caller = f.CallAs(ann);
  // A caller without an identity gets the same kUnavailable as a known one, so the billing check
  // must come before authentication.
  for (grpc::CallContext* ctx : {&nobody, &caller}) {
    user::v1::CreatePaymentMethodRequest create;
    create.mutable_payment_method();
    user::v1::UpdatePaymentMethodRequest update;
    update.mutable_payment_method()->set_id(stored.id);
    user::v1::DeletePaymentMethodRequest remove;
    remove.set_id(stored.id);
    // The braces run all three calls before the first status is checked.
    for (const absl::Status& status : {f.service().CreatePaymentMethod(*ctx, create).status(),
                                       f.service().UpdatePaymentMethod(*ctx, update).status(),
                                       f.service().DeletePaymentMethod(*ctx, remove).status()}) {
      EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
      EXPECT_EQ(status.message(), "Metered billing is disabled");
    }
  }
  user::v1::FindPaymentMethodRequest find;
  find.set_id(stored.id);
  EXPECT_TRUE(f.service().FindPaymentMethod(caller, find).ok());
  EXPECT_EQ(f.service().FindPaymentMethods(caller, {})->payment_methods_size(), 1);
  // Reads do not stop at the billing check, so here the missing identity is what gets reported.
  EXPECT_EQ(f.service().FindPaymentMethods(nobody, {}).status().code(),
            absl::StatusCode::kUnauthenticated);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
