#include "pkg/http-common/http_common.h"

namespace http_common {

void to_json(nlohmann::ordered_json& j, const Version& v) {
  j = nlohmann::ordered_json{{"platform_version", v.PlatformVersion},
                             {"container_runtime_version", v.ContainerRuntimeVersion}};
}

}  // namespace http_common
