/*
 * The security module's library, libqumar_utils.so.0, as the agent calls
 * it. Every function returns an int: the functions that change state return
 * 0 on success; the readers return the module's or a sub-module's state;
 * negative values are failures. Texts are NUL-terminated and only read for
 * the length of the call.
 */
#ifndef PELARIX_PLATFORM_QUMAR_UTILS_H
#define PELARIX_PLATFORM_QUMAR_UTILS_H

#ifdef __cplusplus
extern "C" {
#endif

/* > 0 when the module is on. */
int qumar_get_qumar_status(void);
/* status: 0 off, 2 enforcing, 4 debug. */
int qumar_set_container_qumar_status(const char* container_id, int status);
/* sub_module: 0 process list, 1 network control, 2 file protection;
 * status: 0 off, 1 on. */
int qumar_set_container_sub_module_status(const char* container_id, int sub_module, int status);
/* 1 on; any other non-negative value off. */
int qumar_get_container_sub_module_status(const char* container_id, int sub_module);
/* mode: 0 guard against modification, 1 against deletion, 2 both. */
int qumar_file_add_container_policy_by_file(const char* path, int mode);
int qumar_file_del_container_policy_by_file(const char* path);
int qumar_exec_set_file_xattr(const char* path);
int qumar_exec_remove_file_xattr(const char* path);
int qumar_exec_set_dir_xattr(const char* path);
int qumar_exec_remove_dir_xattr(const char* path);
/* The node-wide switch of a sub-module: 0 off, 1 on, 3 the module's master
 * switch is off. */
int qumar_get_sub_module_status(int sub_module);
int qumar_set_sub_module_status(int sub_module, int status, int flags);
/* An executable that may use the network while network control is on. */
int qumar_net_add_container_policy_by_file(const char* path);
int qumar_net_del_container_policy_by_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif
