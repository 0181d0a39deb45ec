#include "internal/agent/qumar/library.h"

#include <vector>

#include "platform/qumar/qumar_utils.h"

namespace agent::qumar {
namespace {

// A NUL-terminated copy of one text for the length of one library call.
class CText {
 public:
  explicit CText(const std::string& s) : buf_(s.begin(), s.end()) { buf_.push_back('\0'); }
  const char* get() const { return buf_.data(); }

 private:
  std::vector<char> buf_;
};

}  // namespace

int GetQumarStatus() { return qumar_get_qumar_status(); }

int SetContainerQumarStatus(const std::string& container_id, int status) {
  return qumar_set_container_qumar_status(CText(container_id).get(), status);
}

int SetContainerSubModuleStatus(const std::string& container_id, int sub_module, int status) {
  return qumar_set_container_sub_module_status(CText(container_id).get(), sub_module, status);
}

int GetContainerSubModuleStatus(const std::string& container_id, int sub_module) {
  return qumar_get_container_sub_module_status(CText(container_id).get(), sub_module);
}

int FileAddContainerPolicyByFile(const std::string& path, int mode) {
  return qumar_file_add_container_policy_by_file(CText(path).get(), mode);
}

int FileDelContainerPolicyByFile(const std::string& path) {
  return qumar_file_del_container_policy_by_file(CText(path).get());
}

int ExecSetFileXattr(const std::string& path) { return qumar_exec_set_file_xattr(CText(path).get()); }
int ExecRemoveFileXattr(const std::string& path) { return qumar_exec_remove_file_xattr(CText(path).get()); }
int ExecSetDirXattr(const std::string& path) { return qumar_exec_set_dir_xattr(CText(path).get()); }
int ExecRemoveDirXattr(const std::string& path) { return qumar_exec_remove_dir_xattr(CText(path).get()); }

int GetSubModuleStatus(int sub_module) { return qumar_get_sub_module_status(sub_module); }

int SetSubModuleStatus(int sub_module, int status, int flags) {
  return qumar_set_sub_module_status(sub_module, status, flags);
}

int NetAddContainerPolicyByFile(const std::string& path) {
  return qumar_net_add_container_policy_by_file(CText(path).get());
}

int NetDelContainerPolicyByFile(const std::string& path) {
  return qumar_net_del_container_policy_by_file(CText(path).get());
}

}  // namespace agent::qumar
