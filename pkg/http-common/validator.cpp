// The user-name rule as a request-binding rule. Kept apart from the records
// so that the agent, which shares this package, does not link the web layer.
#include "pkg/http-common/user.h"
#include "pkg/web/bind.h"

namespace http_common {

void RegisterCustomValidator() {
  web::RegisterValidation("nameValidate", [](const nlohmann::json& value) {
    return value.is_string() && isNameValid(value.get_ref<const std::string&>());
  });
}

}  // namespace http_common
