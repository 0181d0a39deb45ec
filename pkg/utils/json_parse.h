// The one way text from outside becomes a JSON value: request bodies, query
// texts, WebSocket messages, documents, and the replies of registries,
// engines and peers. Every reader goes through here, so one limit holds for
// all of them.
//
// The parser of the JSON library reads any depth, but copying, comparing,
// writing and destroying a value recurse once per level: a small body of
// brackets would take a thread's stack. A document nested deeper than
// kMaxJSONDepth is refused before the library sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"

namespace utils {

// A level costs up to 2.6 KB of stack in the sanitizer build (writing), so
// at this depth a value takes about 1.3 MiB at most: room to spare on a
// thread's stack of 8 MiB, or even 2 MiB. Texts inside strings do not count.
inline constexpr int kMaxJSONDepth = 512;

// Why a text did not parse. `byte` is the offset of the fault (the first
// bracket past the depth limit, or where the syntax broke); 0 for an empty
// text.
struct JSONFault {
  size_t byte = 0;
  bool too_deep = false;
  // A string held an ill-formed UTF-8 sequence (at `byte`): `place` is the
  // path of the field it is the value of ("envs[2].value"; empty for a text
  // at the top), or of the object it is a key of (`in_key`).
  bool bad_utf8 = false;
  bool in_key = false;
  std::string place;
};

// Parses one JSON document. Failures: "EOF" for a text of blanks only,
// "exceeded max depth" past kMaxJSONDepth, "json: field <place> is not
// valid UTF-8" (or "json: a key of <place> ...", "json: the text ...") for
// a string that is not UTF-8, else the library's text without its
// "[json.exception...]" prefix. That text may quote the input: callers
// that log it for a peer's secret should say only where it broke
// (`fault->byte`).
errcode::Status ParseJSON(std::string_view text, nlohmann::json& out, JSONFault* fault = nullptr);
errcode::Status ParseJSON(std::string_view text, nlohmann::ordered_json& out, JSONFault* fault = nullptr);

// The document, or a discarded value (`is_discarded()`, no object, array,
// number or text) for any failure: for readers that only test the shape.
nlohmann::json ParseJSONOrDiscarded(std::string_view text);
nlohmann::ordered_json ParseOrderedJSONOrDiscarded(std::string_view text);

// Where a text nests past `max_depth`: the offset of the bracket that goes
// too deep, or npos when it does not. Brackets inside strings do not count.
size_t FindTooDeep(std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace utils
