// A request value that keeps the request log's line of one request out of
// the log: for a handler that logs the outcome itself, at a rate of its own
// (a refused agent that knocks every few seconds, say).
#pragma once

namespace web {

inline constexpr char kSkipRequestLog[] = "web.request_log.skip";

}  // namespace web
