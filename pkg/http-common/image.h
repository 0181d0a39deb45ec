// Request and reply records of the image catalogue and the approval list.
// No body field is required by binding: a missing one binds as the empty
// text, and the routes check names and versions themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/http_common.h"

namespace http_common {

// One image of the approval list; "status" and "reason" are the approval
// state and reason.
struct ApproveImageItem {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  ApproveStatus Status;
  std::string Reason;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("description", Description);
    v("version", Version);
    v("status", Status);
    v("reason", Reason);
  }
};

struct ImageList {
  std::vector<ImageItem> Images;
  int64_t Total = 0;

  template <class V>
  void Visit(V& v) {
    v("images", Images);
    v("total", Total);
  }
};

struct ApproveImageList {
  std::vector<ApproveImageItem> ApproveImages;
  int64_t Total = 0;

  template <class V>
  void Visit(V& v) {
    v("approves", ApproveImages);
    v("total", Total);
  }
};

// PUT /images/:id and PUT /approves/:id.
struct UpdateImageRequest {
  std::string Name;
  std::string Version;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("version", Version);
    v("description", Description);
  }
};
using UpdateApproveImageRequest = UpdateImageRequest;

// PUT /approves/:id/audit: the security administrator's decision.
struct UpdateApproveImageAuditRequest {
  std::string Name;
  std::string Version;
  ApproveStatus Status;
  std::string Reason;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("version", Version);
    v("status", Status);
    v("reason", Reason);
  }
};

}  // namespace http_common
