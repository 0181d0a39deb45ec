// The agent's six gRPC services. Each derives from its protocol base, whose
// calls answer UNIMPLEMENTED with "method <call> not implemented" until a
// class overrides them; each call is one override that hands the request to
// the call's logic, or answers inline where the call has no work. The
// classes keep no state but the service context.
#pragma once

namespace agent::svc {
struct ServiceContext;
}  // namespace agent::svc

namespace agent::server {

// What every service object holds: the process-wide service context, shared
// read-only by all calls.
class ServiceBase {
 public:
  explicit ServiceBase(svc::ServiceContext* svc_ctx) : svc_ctx_(svc_ctx) {}

 protected:
  svc::ServiceContext* svc_ctx_;
};

}  // namespace agent::server
