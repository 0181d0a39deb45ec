/*
 * Hands the calls of Module on to the C library and returns its integers as they come. A text
 * argument is first copied by CText, whose pointer goes to the library for that one call. Calls
 * for sub-module switches and network policies take one more step through the wrap_ functions,
 * which put the container id back in front where there is one. No state is kept and no argument is
 * checked here, so ranges and paths are left to the library.
 */
#include "internal/agent/qumar/library.h"

#include <vector>

#include "internal/agent/qumar/net_shims.h"
#include "platform/qumar/qumar_utils.h"

extern "C" {

// The id moves from last to first while the two ints keep their order. Both are plain int, so the
// compiler would accept them swapped.
int wrap_qumar_set_container_sub_module_status(int sub_module, int status, const char* container_id) {
  return qumar_set_container_sub_module_status(container_id, sub_module, status);
}
int wrap_qumar_get_container_sub_module_status(int sub_module, const char* container_id) {
  return qumar_get_container_sub_module_status(container_id, sub_module);
}
int wrap_qumar_set_sub_module_status(int sub_module, int status, int flags) {
  return qumar_set_sub_module_status(sub_module, status, flags);
}
int wrap_qumar_get_sub_module_status(int sub_module) { return qumar_get_sub_module_status(sub_module); }
int wrap_qumar_net_add_container_policy_by_file(const char* path) {
  return qumar_net_add_container_policy_by_file(path);
}
int wrap_qumar_net_del_container_policy_by_file(const char* path) {
  return qumar_net_del_container_policy_by_file(path);
}
}

namespace agent::qumar {
namespace {

// A NUL-terminated copy of one text for the length of one library call.
class CText {
 public:
  // An empty text still yields a buffer of one byte, the NUL, so get() points at a valid empty C
  // string.
  explicit CText(const std::string& s) : buf_(s.begin(), s.end()) { buf_.push_back('\0'); }
  // The pointer is good while this object lives. The methods below build the CText inside the call
  // expression, so it is destroyed after the library has returned; a pointer kept beyond that
  // statement would dangle.
  const char* get() const { return buf_.data(); }

 private:
  std::vector<char> buf_;
};

}  // namespace

int Module::GetQumarStatus() const { return qumar_get_qumar_status(); }

int Module::SetContainerQumarStatus(const std::string& container_id, int status) const {
  return qumar_set_container_qumar_status(CText(container_id).get(), status);
}

int Module::SetContainerSubModuleStatus(const std::string& container_id, int sub_module, int status) const {
  // The shim wants the id last: ("c1", 1, 0) here becomes (1, 0, "c1") and reaches the library as
  // ("c1", 1, 0).
  return wrap_qumar_set_container_sub_module_status(sub_module, status, CText(container_id).get());
}

int Module::GetContainerSubModuleStatus(const std::string& container_id, int sub_module) const {
  return wrap_qumar_get_container_sub_module_status(sub_module, CText(container_id).get());
}

int Module::FileAddContainerPolicyByFile(const std::string& path, int mode) const {
  return qumar_file_add_container_policy_by_file(CText(path).get(), mode);
}

int Module::FileDelContainerPolicyByFile(const std::string& path) const {
  return qumar_file_del_container_policy_by_file(CText(path).get());
}

int Module::ExecSetFileXattr(const std::string& path) const { return qumar_exec_set_file_xattr(CText(path).get()); }
int Module::ExecRemoveFileXattr(const std::string& path) const {
  return qumar_exec_remove_file_xattr(CText(path).get());
}
int Module::ExecSetDirXattr(const std::string& path) const { return qumar_exec_set_dir_xattr(CText(path).get()); }
int Module::ExecRemoveDirXattr(const std::string& path) const { return qumar_exec_remove_dir_xattr(CText(path).get()); }

int Module::GetSubModuleStatus(int sub_module) const { return wrap_qumar_get_sub_module_status(sub_module); }

int Module::SetSubModuleStatus(int sub_module, int status, int flags) const {
  return wrap_qumar_set_sub_module_status(sub_module, status, flags);
}

int Module::NetAddContainerPolicyByFile(const std::string& path) const {
  return wrap_qumar_net_add_container_policy_by_file(CText(path).get());
}

int Module::NetDelContainerPolicyByFile(const std::string& path) const {
  return wrap_qumar_net_del_container_policy_by_file(CText(path).get());
}

}  // namespace agent::qumar
