#include "cmd/api/storage/dao/lambda_trigger_type_filter.h"

namespace vornal::dao {

// The message has no fields.
void FromPB(const user::v1::LambdaTriggerTypeFilter* /*message*/,
            LambdaTriggerTypeFilter& /*filter*/) {}

user::v1::LambdaTriggerTypeFilter ToPB(const LambdaTriggerTypeFilter& /*filter*/) {
  user::v1::LambdaTriggerTypeFilter message;
  return message;
}

}  // namespace vornal::dao
