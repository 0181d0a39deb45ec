// How the agent's call log shows a request.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace agent::server {

// The request's plain JSON form with its secrets hidden: the value of every
// environment entry ("NAME=value" in a field named env) and of every field
// whose name holds "password" or "passwd" becomes "******"; so does every
// environment value of a container configuration document, also inside the
// JSON text of a container_config field. Texts are cut at the length the
// call log shows of a request; a configuration document cut so is hidden
// whole.
std::string RequestLogText(const google::protobuf::Message& request);

}  // namespace agent::server
