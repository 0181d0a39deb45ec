// The table of coded errors looked up by code, for the one place that
// turns a code received from a peer back into its error.
#pragma once

#include <optional>

#include "pkg/errcode/errcode.h"

namespace errcode {

// The predefined error of that code; nullopt for a code outside the table.
std::optional<Error> ErrorOfCode(int code);

}  // namespace errcode
