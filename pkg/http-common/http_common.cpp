#include "pkg/http-common/http_common.h"
