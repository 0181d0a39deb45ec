// What an image's name and version may be. Both become parts of file paths
// and of the registry path project/name:version, so every route that sets
// them applies the same checks.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace server::service::image {

// Neither empty nor "." or "..", and without "/" or "\".
bool SinglePathComponent(std::string_view text);

// A name the registry takes as one repository path component: lower-case
// letters and digits, separated by single ".", "_", "__" or runs of "-",
// at most 64 characters. The failure says why.
errcode::Status CheckImageName(std::string_view name);
// A version the registry takes as a tag: a letter, digit or "_", then
// letters, digits, "_", "." and "-", at most 64 characters.
errcode::Status CheckImageVersion(std::string_view version);

}  // namespace server::service::image
