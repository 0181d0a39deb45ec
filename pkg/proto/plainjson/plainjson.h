// The plain JSON form of protocol messages, the one form in which the
// programs write these records as JSON: the agent's call log and the
// server's process-tree reply. It is not protobuf's JSON mapping: keys are
// the schema's field names ("absolute_path", "sessionID"), 64-bit integers
// are plain numbers, enums are their numbers, and a field at its zero value
// (an empty list or map, an absent message, an unset oneof) is left out;
// a oneof member that is set is written even when its value is zero.
//
// A few records of package export have keys of their own:
// - ProcessDetail always writes "cpu", "mem", "disk_read", "disk_write" and
//   "children" ("children" as null when there are none), as the web
//   console expects;
// - the records decoded from the container engine's answers (ApiStats,
//   CPUStats, CPUUsage, MemoryStats, MemoryStatsStats, NetworkStats) use the
//   engine's keys ("cpu_stats", "system_cpu_usage", "limit", ...).
//
// Reading matches keys without regard to case, skips keys the record does
// not have, and leaves a field alone for a null value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace proto::plainjson {

// The message as a JSON object whose keys are in schema order (map entries
// sorted by key). A double that is not finite becomes null. Texts longer
// than `max_text` bytes keep only their first max_text bytes (whole UTF-8
// characters), for writers that show a part of a large message.
nlohmann::ordered_json ToJSON(const google::protobuf::Message& msg, size_t max_text = std::string::npos);

// ToJSON as compact text, escaped like every JSON text we write.
std::string Marshal(const google::protobuf::Message& msg);

// Fills msg from a JSON object. A value of the wrong kind for its field is
// skipped and the rest still decoded; the first such mismatch is returned.
errcode::Status FromJSON(const nlohmann::json& j, google::protobuf::Message* msg);
errcode::Status FromJSON(const nlohmann::ordered_json& j, google::protobuf::Message* msg);

// FromJSON of a JSON text; text that does not parse is an error and leaves
// msg unchanged.
errcode::Status Unmarshal(std::string_view text, google::protobuf::Message* msg);

}  // namespace proto::plainjson
