// The agent's binding to the security module's library
// (libqumar_utils.so.0): one function per library function, taking C++
// texts and returning the library's integer result unchanged. Changing
// functions return 0 on success; readers return the state; negative values
// are failures. Each text is copied into a NUL-terminated buffer that lives
// for the one call, so the library never sees memory the caller may change.
#pragma once

#include <string>

namespace agent::qumar {

// > 0 when the module is on.
int GetQumarStatus();
// status: 0 off, 2 enforcing, 4 debug.
int SetContainerQumarStatus(const std::string& container_id, int status);
// sub_module: 0 process list, 1 network control, 2 file protection; status 0 off, 1 on.
int SetContainerSubModuleStatus(const std::string& container_id, int sub_module, int status);
// Negative: failure; 1: on; anything else: off.
int GetContainerSubModuleStatus(const std::string& container_id, int sub_module);
// mode: 0 guard against modification, 1 against deletion, 2 both.
int FileAddContainerPolicyByFile(const std::string& path, int mode);
int FileDelContainerPolicyByFile(const std::string& path);
int ExecSetFileXattr(const std::string& path);
int ExecRemoveFileXattr(const std::string& path);
int ExecSetDirXattr(const std::string& path);
int ExecRemoveDirXattr(const std::string& path);
// The node-wide switch of a sub-module: 0 off, 1 on, 3 master switch off; negative: failure.
int GetSubModuleStatus(int sub_module);
int SetSubModuleStatus(int sub_module, int status, int flags);
int NetAddContainerPolicyByFile(const std::string& path);
int NetDelContainerPolicyByFile(const std::string& path);

}  // namespace agent::qumar
