/*
 * A stand-in for the security module's library on hosts that do not have
 * it (development machines, CI). It keeps the switches, policies and marks
 * the agent sets in a directory instead of enforcing them, so tests and a
 * development agent can see what was asked of the module.
 *
 *   QUMAR_STANDIN_DIR    the directory; unset: every call answers -3, the
 *                        module is not loaded
 *   <dir>/state          one "key<TAB>value" line per switch, policy or mark
 *   <dir>/calls.log      one line per call: name(arguments) = result
 *   <dir>/fail/<name>    when present, <name> returns the number in this
 *                        file and changes nothing (failure injection)
 *
 * Keys: "qumar" (the master switch, 1 when absent), "sub/<n>",
 * "container/<id>/qumar", "container/<id>/sub/<n>", "file/<path>" (the
 * protection mode), "exec-file/<path>", "exec-dir/<path>", "net/<path>".
 * Failures are negative errno values: -EINVAL for an argument outside its
 * values, -ENOENT for a path that does not exist, -ENOTDIR and -EISDIR for
 * a path of the wrong kind.
 */
#define _GNU_SOURCE
#include "qumar_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define NOT_LOADED (-3)

struct entry {
  char *key;
  char *value;
};

struct state {
  struct entry *items;
  size_t len, cap;
};

static const char *state_dir(void) {
  const char *d = getenv("QUMAR_STANDIN_DIR");
  return d && *d ? d : NULL;
}

static void path_in(char *out, size_t size, const char *dir, const char *name) {
  snprintf(out, size, "%s/%s", dir, name);
}

/* One process or thread at a time changes the state and the call log. */
static int lock_dir(const char *dir) {
  char p[PATH_MAX];
  path_in(p, sizeof p, dir, ".lock");
  int fd = open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_EX);
  return fd;
}

static void unlock_dir(int fd) {
  if (fd >= 0) close(fd); /* releases the lock */
}

static void state_free(struct state *s) {
  for (size_t i = 0; i < s->len; i++) {
    free(s->items[i].key);
    free(s->items[i].value);
  }
  free(s->items);
  s->items = NULL;
  s->len = s->cap = 0;
}

static int state_put(struct state *s, const char *key, const char *value) {
  for (size_t i = 0; i < s->len; i++) {
    if (strcmp(s->items[i].key, key) == 0) {
      char *v = strdup(value);
      if (!v) return -ENOMEM;
      free(s->items[i].value);
      s->items[i].value = v;
      return 0;
    }
  }
  if (s->len == s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 16;
    struct entry *items = realloc(s->items, cap * sizeof *items);
    if (!items) return -ENOMEM;
    s->items = items;
    s->cap = cap;
  }
  s->items[s->len].key = strdup(key);
  s->items[s->len].value = strdup(value);
  if (!s->items[s->len].key || !s->items[s->len].value) {
    free(s->items[s->len].key);
    free(s->items[s->len].value);
    return -ENOMEM;
  }
  s->len++;
  return 0;
}

static void state_del(struct state *s, const char *key) {
  for (size_t i = 0; i < s->len; i++) {
    if (strcmp(s->items[i].key, key) == 0) {
      free(s->items[i].key);
      free(s->items[i].value);
      s->items[i] = s->items[--s->len];
      return;
    }
  }
}

static const char *state_get(const struct state *s, const char *key) {
  for (size_t i = 0; i < s->len; i++)
    if (strcmp(s->items[i].key, key) == 0) return s->items[i].value;
  return NULL;
}

static int state_load(const char *dir, struct state *s) {
  char p[PATH_MAX];
  path_in(p, sizeof p, dir, "state");
  FILE *f = fopen(p, "re");
  if (!f) return errno == ENOENT ? 0 : -errno;
  char *line = NULL;
  size_t n = 0;
  ssize_t got;
  int rc = 0;
  while (rc == 0 && (got = getline(&line, &n, f)) > 0) {
    if (line[got - 1] == '\n') line[got - 1] = '\0';
    char *tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = '\0';
    rc = state_put(s, line, tab + 1);
  }
  free(line);
  fclose(f);
  return rc;
}

static int state_save(const char *dir, const struct state *s) {
  char p[PATH_MAX], tmp[PATH_MAX];
  path_in(p, sizeof p, dir, "state");
  path_in(tmp, sizeof tmp, dir, "state.tmp");
  FILE *f = fopen(tmp, "we");
  if (!f) return -errno;
  for (size_t i = 0; i < s->len; i++) fprintf(f, "%s\t%s\n", s->items[i].key, s->items[i].value);
  if (fclose(f) != 0) return -EIO;
  return rename(tmp, p) == 0 ? 0 : -errno;
}

/* The injected result of `name`, when its fail file exists. */
static int injected(const char *dir, const char *name, int *result) {
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s/fail/%s", dir, name);
  FILE *f = fopen(p, "re");
  if (!f) return 0;
  int v = -1;
  if (fscanf(f, "%d", &v) != 1) v = -1;
  fclose(f);
  *result = v;
  return 1;
}

static void log_call(const char *dir, const char *name, const char *args, int result) {
  char p[PATH_MAX];
  path_in(p, sizeof p, dir, "calls.log");
  FILE *f = fopen(p, "ae");
  if (!f) return;
  fprintf(f, "%s(%s) = %d\n", name, args, result);
  fclose(f);
}

/* A text the state file can hold: present, no line breaks or tabs. */
static int valid_text(const char *t) {
  return t && *t && !strpbrk(t, "\t\n\r");
}

enum path_kind { ANY_PATH, FILE_PATH, DIR_PATH, EXISTING_PATH };

static int check_path(const char *path, enum path_kind kind) {
  if (!valid_text(path) || path[0] != '/') return -EINVAL;
  if (kind == ANY_PATH) return 0;
  struct stat st;
  if (stat(path, &st) != 0) return -ENOENT;
  if (kind == FILE_PATH && S_ISDIR(st.st_mode)) return -EISDIR;
  if (kind == DIR_PATH && !S_ISDIR(st.st_mode)) return -ENOTDIR;
  return 0;
}

/* What one call does to the state; returns the call's result. */
typedef int (*change_fn)(struct state *s, const void *arg);

/* Runs one call: validation result `invalid` (0 when the arguments are
 * fine), then failure injection, then `change` under the lock, then the
 * call log line. */
static int run(const char *name, int invalid, change_fn change, const void *arg, const char *fmt, ...) {
  const char *dir = state_dir();
  if (!dir) return NOT_LOADED;
  char args[2 * PATH_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(args, sizeof args, fmt, ap);
  va_end(ap);
  for (char *c = args; *c; c++)
    if (*c == '\n' || *c == '\r') *c = ' ';

  int fd = lock_dir(dir);
  int result;
  if (!injected(dir, name, &result)) {
    result = invalid;
    if (result == 0) {
      struct state s = {0};
      result = state_load(dir, &s);
      if (result == 0) {
        result = change(&s, arg);
        if (result >= 0) {
          int saved = state_save(dir, &s);
          if (saved < 0) result = saved;
        }
      }
      state_free(&s);
    }
  }
  log_call(dir, name, args, result);
  unlock_dir(fd);
  return result;
}

/* ---- the changes, each with its argument record */

struct kv {
  const char *key;
  const char *value; /* NULL: remove the key */
};

static int put_or_del(struct state *s, const void *arg) {
  const struct kv *a = arg;
  if (a->value) return state_put(s, a->key, a->value);
  state_del(s, a->key);
  return 0;
}

struct read_arg {
  const char *key;
  int fallback;
  int master_off; /* the result while the master switch is off; 0: none */
};

static int read_int(struct state *s, const void *arg) {
  const struct read_arg *a = arg;
  if (a->master_off) {
    const char *m = state_get(s, "qumar");
    if (m && atoi(m) <= 0) return a->master_off;
  }
  const char *v = state_get(s, a->key);
  return v ? atoi(v) : a->fallback;
}

static int set_key(const char *name, int invalid, const char *key, const char *value, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

static int set_key(const char *name, int invalid, const char *key, const char *value, const char *fmt, ...) {
  char args[2 * PATH_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(args, sizeof args, fmt, ap);
  va_end(ap);
  struct kv a = {key, value};
  return run(name, invalid, put_or_del, &a, "%s", args);
}

static int get_key(const char *name, int invalid, const char *key, int fallback, int master_off, const char *args) {
  struct read_arg a = {key, fallback, master_off};
  return run(name, invalid, read_int, &a, "%s", args);
}

static const char *shown(const char *t) { return t ? t : "(null)"; }

/* ---- the library's functions */

int qumar_get_qumar_status(void) { return get_key(__func__, 0, "qumar", 1, 0, ""); }

int qumar_set_container_qumar_status(const char *container_id, int status) {
  int invalid = valid_text(container_id) && (status == 0 || status == 2 || status == 4) ? 0 : -EINVAL;
  char key[PATH_MAX], value[16];
  snprintf(key, sizeof key, "container/%s/qumar", shown(container_id));
  snprintf(value, sizeof value, "%d", status);
  return set_key(__func__, invalid, key, value, "\"%s\", %d", shown(container_id), status);
}

int qumar_set_container_sub_module_status(const char *container_id, int sub_module, int status) {
  int invalid = valid_text(container_id) && sub_module >= 0 && sub_module <= 2 && (status == 0 || status == 1)
                    ? 0
                    : -EINVAL;
  char key[PATH_MAX], value[16];
  snprintf(key, sizeof key, "container/%s/sub/%d", shown(container_id), sub_module);
  snprintf(value, sizeof value, "%d", status);
  return set_key(__func__, invalid, key, value, "\"%s\", %d, %d", shown(container_id), sub_module, status);
}

int qumar_get_container_sub_module_status(const char *container_id, int sub_module) {
  int invalid = valid_text(container_id) && sub_module >= 0 && sub_module <= 2 ? 0 : -EINVAL;
  char key[PATH_MAX], args[PATH_MAX + 32];
  snprintf(key, sizeof key, "container/%s/sub/%d", shown(container_id), sub_module);
  snprintf(args, sizeof args, "\"%s\", %d", shown(container_id), sub_module);
  return get_key(__func__, invalid, key, 0, 0, args);
}

int qumar_file_add_container_policy_by_file(const char *path, int mode) {
  int invalid = check_path(path, EXISTING_PATH);
  if (invalid == 0 && (mode < 0 || mode > 2)) invalid = -EINVAL;
  char key[PATH_MAX + 8], value[16];
  snprintf(key, sizeof key, "file/%s", shown(path));
  snprintf(value, sizeof value, "%d", mode);
  return set_key(__func__, invalid, key, value, "\"%s\", %d", shown(path), mode);
}

int qumar_file_del_container_policy_by_file(const char *path) {
  char key[PATH_MAX + 8];
  snprintf(key, sizeof key, "file/%s", shown(path));
  return set_key(__func__, check_path(path, ANY_PATH), key, NULL, "\"%s\"", shown(path));
}

static int mark(const char *name, const char *prefix, const char *path, enum path_kind kind, int on) {
  char key[PATH_MAX + 16];
  snprintf(key, sizeof key, "%s/%s", prefix, shown(path));
  return set_key(name, check_path(path, kind), key, on ? "1" : NULL, "\"%s\"", shown(path));
}

int qumar_exec_set_file_xattr(const char *path) { return mark(__func__, "exec-file", path, FILE_PATH, 1); }
int qumar_exec_remove_file_xattr(const char *path) { return mark(__func__, "exec-file", path, FILE_PATH, 0); }
int qumar_exec_set_dir_xattr(const char *path) { return mark(__func__, "exec-dir", path, DIR_PATH, 1); }
int qumar_exec_remove_dir_xattr(const char *path) { return mark(__func__, "exec-dir", path, DIR_PATH, 0); }

int qumar_get_sub_module_status(int sub_module) {
  int invalid = sub_module >= 0 && sub_module <= 2 ? 0 : -EINVAL;
  char key[32], args[32];
  snprintf(key, sizeof key, "sub/%d", sub_module);
  snprintf(args, sizeof args, "%d", sub_module);
  return get_key(__func__, invalid, key, 0, 3, args);
}

int qumar_set_sub_module_status(int sub_module, int status, int flags) {
  int invalid = sub_module >= 0 && sub_module <= 2 && (status == 0 || status == 1) ? 0 : -EINVAL;
  char key[32], value[16];
  snprintf(key, sizeof key, "sub/%d", sub_module);
  snprintf(value, sizeof value, "%d", status);
  return set_key(__func__, invalid, key, value, "%d, %d, %d", sub_module, status, flags);
}

int qumar_net_add_container_policy_by_file(const char *path) {
  return mark(__func__, "net", path, EXISTING_PATH, 1);
}

int qumar_net_del_container_policy_by_file(const char *path) { return mark(__func__, "net", path, ANY_PATH, 0); }
