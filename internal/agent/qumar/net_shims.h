/*
 * The six library functions of network control, reached through shims of
 * our own that take the sub-module and the switch before the container id.
 * Each returns the library's result unchanged.
 */
#pragma once

extern "C" {
int wrap_qumar_set_container_sub_module_status(int sub_module, int status, const char* container_id);
int wrap_qumar_get_container_sub_module_status(int sub_module, const char* container_id);
int wrap_qumar_set_sub_module_status(int sub_module, int status, int flags);
int wrap_qumar_get_sub_module_status(int sub_module);
int wrap_qumar_net_add_container_policy_by_file(const char* path);
int wrap_qumar_net_del_container_policy_by_file(const char* path);
}
