// The agent's binding to the security module's library
// (libqumar_utils.so.0): one method per library function, taking C++ texts
// and returning the library's integer result unchanged. Changing functions
// return 0 on success; readers return the state; negative values are
// failures. Each text is copied into a NUL-terminated buffer that lives for
// the one call, so the library never sees memory the caller may change.
// The six functions of network control are reached through our "wrap_"
// shims (net_shims.h), which take the sub-module and the switch before the
// container id.
//
// The process holds one Module in its service context, and logic reaches
// the library only through it; the methods are virtual so that a test can
// hand the logic a module of its own.
//
// The agent's run path lists the system library directories before the
// stand-in of platform/qumar, so a host's own library wins; a host without
// either cannot start the agent.
#pragma once

#include <string>

namespace agent::qumar {

class Module {
 public:
  virtual ~Module() = default;

  // > 0 when the module is on.
  virtual int GetQumarStatus() const;
  // status: 0 off, 2 enforcing, 4 debug.
  virtual int SetContainerQumarStatus(const std::string& container_id, int status) const;
  // sub_module: 0 process list, 1 network control, 2 file protection; status 0 off, 1 on.
  virtual int SetContainerSubModuleStatus(const std::string& container_id, int sub_module, int status) const;
  // Negative: failure; 1: on; anything else: off.
  virtual int GetContainerSubModuleStatus(const std::string& container_id, int sub_module) const;
  // mode: 0 guard against modification, 1 against deletion, 2 both.
  virtual int FileAddContainerPolicyByFile(const std::string& path, int mode) const;
  virtual int FileDelContainerPolicyByFile(const std::string& path) const;
  virtual int ExecSetFileXattr(const std::string& path) const;
  virtual int ExecRemoveFileXattr(const std::string& path) const;
  virtual int ExecSetDirXattr(const std::string& path) const;
  virtual int ExecRemoveDirXattr(const std::string& path) const;
  // The node-wide switch of a sub-module: 0 off, 1 on, 3 master switch off; negative: failure.
  virtual int GetSubModuleStatus(int sub_module) const;
  virtual int SetSubModuleStatus(int sub_module, int status, int flags) const;
  virtual int NetAddContainerPolicyByFile(const std::string& path) const;
  virtual int NetDelContainerPolicyByFile(const std::string& path) const;
};

}  // namespace agent::qumar
