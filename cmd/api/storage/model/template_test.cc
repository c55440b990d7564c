/*
 * Checks how a template is encoded, and that comparing and assigning it concern its service, name
 * and contents alone. MakeTemplate fills just those three texts, so a test sets an identifier or a
 * time by hand where it has to show that the field is ignored or kept.
 */
#include "cmd/api/storage/model/template.h"

#include <string>

#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

Template MakeTemplate(std::string service, std::string name, std::string contents) {
  Template t;
  t.service_id = std::move(service);
  t.name = std::move(name);
  t.contents = std::move(contents);
  return t;
}

TEST(TemplateTest, Encodings) {
  // The identifier is written even when empty; the deletion time is always stored.
  EXPECT_EQ(JsonOf(Template{}),
            R"({"id":"","contents":"","name":"","service":"",)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  // A default time is the start of year 1, which lies 62135596800 seconds before 1970 and is
  // stored in milliseconds.
  EXPECT_EQ(BsonOf(Template{}),
            R"({ "_id" : "", "contents" : "", "name" : "", "service" : "", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("deletedAt" : null, )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } } })");
}

TEST(TemplateTest, Equals) {
  const Template base = MakeTemplate("s1", "cloud-init", "#cloud-config");
  struct Case {
    const char* name;
    Template other;
    bool equal;
  };
  Template audited = base;
  audited.id = "t2";
  audited.created_at = Time::FromUnix(5);
  // Each unequal case changes a single text, so leaving one of the three comparisons out of Equals
  // makes exactly one case fail.
  const Case cases[] = {
      {"same texts, other identifier and times", audited, true},
      {"contents differ by one character", MakeTemplate("s1", "cloud-init", "#cloud-confiG"), false},
      {"other name", MakeTemplate("s1", "cloud-init2", "#cloud-config"), false},
      {"other service", MakeTemplate("s2", "cloud-init", "#cloud-config"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.Equals(&c.other), c.equal);
  }
  EXPECT_FALSE(base.Equals(nullptr));
}

TEST(TemplateTest, Assign) {
  Template stored = MakeTemplate("s1", "a", "x");
  stored.id = "t1";
  stored.created_at = Time::FromUnix(7);
  stored.Assign(MakeTemplate("s2", "b", "y"));
  const Template expected = MakeTemplate("s2", "b", "y");
  // Equals looks at neither the identifier nor the times, so those are checked separately below.
  EXPECT_TRUE(stored.Equals(&expected));
  EXPECT_EQ(stored.id, "t1");
  EXPECT_EQ(stored.created_at, Time::FromUnix(7));
}

}  // namespace
}  // namespace vornal::model
