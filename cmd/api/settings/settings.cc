#include "cmd/api/settings/settings.h"

#include "cmd/api/settings/option_spec.h"

namespace vornal::settings {

Registry& Global() {
  static Registry* const registry = new Registry();
  return *registry;
}

void Configure(CLI::App& root) {
  Registry& registry = Global();
  for (const OptionSpec& def : AllOptions()) registry.Add(def);
  registry.BindTo(root);
}

}  // namespace vornal::settings
