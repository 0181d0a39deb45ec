// Template records of the web API: key files, processes and volumes of a template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"

namespace http_common {

// A protected key file of a template.
struct KeyFileItem {
  uint64_t ID = 0;
  uint64_t TemplateID = 0;
  std::string AbsolutePath;
  bool DeleteProtection = false;
  bool ModifyProtection = false;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("template_id", TemplateID, kOmitEmpty);
    v("absolute_path", AbsolutePath);
    v("delete_protection", DeleteProtection);
    v("modify_protection", ModifyProtection);
  }
};

// A whitelisted process of a template.
struct ProcessItem {
  uint64_t ID = 0;
  uint64_t TemplateID = 0;
  std::string AbsolutePath;

  template <class V>
  void Visit(V& v) {
    v("id", ID, kOmitEmpty);
    v("template_id", TemplateID, kOmitEmpty);
    v("absolute_path", AbsolutePath);
  }
};

// A volume of a template; the size in GB as a number.
struct TemplateVolumeItem {
  uint64_t ID = 0;
  std::string Name;
  std::string Desc;
  double Size = 0;
  std::string Endpoint;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("desc", Desc);
    v("size", Size);
    v("endpoint", Endpoint);
  }
};

}  // namespace http_common
