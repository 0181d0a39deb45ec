// The image catalogue's two families on a real MariaDB.
#include <gtest/gtest.h>

#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/models_testing.h"

namespace storage::db::models {
namespace {

using ImageTest = TablesTest;

TEST_F(ImageTest, ApprovedAndAwaitingApprovalAreSeparateFamilies) {
  struct Seed {
    const char* name;
    const char* version;
    const char* approve;  // approve_status
    const char* status;   // upload status
  } seeds[] = {
      {"nginx", "1.0", "finished", "completed"},  {"nginx", "2.0", "", "uploading"},      // upload still running
      {"nginx", "3.0", "approving", "completed"}, {"redis", "7", "failed", "completed"},  // refused
      {"redis", "6", "finished", "completed"},
  };
  // Keeps each record after Create has set its id, so later steps can pick rows by seed position:
  // images[2] is nginx 3.0 and images[3] is redis 7.
  std::vector<Image> images;
  for (const auto& s : seeds) {
    Image i;
    i.Name = s.name;
    i.Version = s.version;
    i.ApproveStatus = s.approve;
    i.Status = s.status;
    i.RegistryUrl = std::string("reg/") + s.name + ":" + s.version;
    ASSERT_TRUE(i.Create(db).Ok());
    images.push_back(i);
  }
  // Keeps the order of the items, so the comparisons below check sorting as well as membership.
  auto versions = [](const std::vector<http_common::ImageItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name + ":" + i.Version);
    return out;
  };
  Image nginx;
  nginx.Name = "nginx";
  http_common::Queries all;
  // The Name set in the record does not narrow the plain lists, so redis shows up too. The order
  // is newest first, the reverse of the seeds.
  EXPECT_EQ(versions(nginx.List(db, all).Value()), (std::vector<std::string>{"redis:6", "nginx:1.0"}));
  EXPECT_EQ(versions(nginx.ListApproveImage(db, all).Value()),
            (std::vector<std::string>{"redis:7", "nginx:3.0", "nginx:2.0"}));
  EXPECT_EQ(versions(nginx.ListImageByName(db, all).Value()), (std::vector<std::string>{"nginx:1.0"}));
  EXPECT_EQ(versions(nginx.ListApproveImageByName(db, all).Value()),
            (std::vector<std::string>{"nginx:3.0", "nginx:2.0"}));
  EXPECT_EQ(nginx.ListApprovedImageByName(db, all).Value().at(0).RegistryUrl, "reg/nginx:1.0");
  // Position 1 is nginx 1.0, since redis 6 is newer and comes first; that is why the id is
  // compared with images[0].
  auto item = nginx.List(db, all).Value().at(1);
  EXPECT_EQ(item.ID, std::to_string(images[0].ID)) << "the id as decimal text";
  EXPECT_EQ(item.RegistryUrl, "reg/nginx:1.0");
  EXPECT_EQ(item.ApproveStatus, "finished");

  http_common::Queries completed;
  completed.query["status"] = "completed";
  // The fallback of -1 keeps a failed query from passing as a count of zero.
  EXPECT_EQ(nginx.Count(db, completed).ValueOr(-1), 2);
  // Three images are not approved, but the filter drops nginx 2.0, which is still uploading, and
  // leaves two.
  EXPECT_EQ(nginx.GetApproveImageCount(db, completed).ValueOr(-1), 2);
  EXPECT_EQ(nginx.GetApproveImageCount(db, all).ValueOr(-1), 3);
  EXPECT_EQ(nginx.GetImageCount(db).ValueOr(-1), 2) << "ignores filters";

  struct Lookup {
    const char* version;
    int64_t approved, waiting;
  } lookups[] = {{"1.0", 1, 0}, {"2.0", 0, 1}, {"3.0", 0, 1}, {"9.9", 0, 0}};
  for (const auto& l : lookups) {
    Image i;
    i.Name = "nginx";
    i.Version = l.version;
    EXPECT_EQ(i.GetImageCountByNameAndVersion(db).ValueOr(-1), l.approved) << l.version;
    EXPECT_EQ(i.GetApproveImageCountByNameAndVersion(db).ValueOr(-1), l.waiting) << l.version;
    Status approved = i.GetImageByNameAndVersion(db);
    EXPECT_EQ(approved.Ok(), l.approved == 1) << l.version << ": " << approved.Message();
    // A fresh record starts with id 0, so a nonzero id afterwards proves that a row was read.
    Image w;
    w.Name = "nginx";
    w.Version = l.version;
    ASSERT_TRUE(w.GetApproveImageByNameAndVersion(db).Ok()) << "no waiting image is no failure";
    EXPECT_EQ(w.ID != 0, l.waiting == 1) << l.version;
  }

  // Approval moves an image to the approved family.
  Image waiting = images[2];
  // Moves nginx 3.0 from approving to finished, which raises the approved count from 2 to 3.
  waiting.ApproveStatus = "finished";
  ASSERT_TRUE(waiting.Update(db).Ok());
  EXPECT_EQ(nginx.GetImageCount(db).ValueOr(-1), 3);
  Image probe;
  probe.ID = waiting.ID;
  EXPECT_EQ(probe.GetApproveImage(db).Message(), "record not found");

  // The raw readers see deleted images; the others do not.
  Image refused = images[3];
  ASSERT_TRUE(refused.Delete(db).Ok());
  // The deleted image was refused, so it lies in the family that is not approved, and both readers
  // that include deleted rows must find it.
  struct Read {
    const char* what;
    std::function<Status(Image&)> read;
    bool found;
  } reads[] = {
      {"Get", [&](Image& i) { return i.Get(db); }, false},
      {"GetApproveImage", [&](Image& i) { return i.GetApproveImage(db); }, false},
      {"GetByIDWithDeleted", [&](Image& i) { return i.GetByIDWithDeleted(db); }, true},
      {"GetApproveByIDWithDeleted", [&](Image& i) { return i.GetApproveByIDWithDeleted(db); }, true},
  };
  for (const auto& r : reads) {
    Image i;
    i.ID = refused.ID;
    Status st = r.read(i);
    // Name is compared because ID was set by the test and would look right even on a miss.
    EXPECT_EQ(i.Name == "redis", r.found) << r.what;
    if (!r.found) {
      EXPECT_EQ(st.Message(), "record not found") << r.what;
    }
  }
  Image missing;
  missing.ID = 999;
  // An unknown id is reported as OK, so the empty name below is the only sign of the miss.
  ASSERT_TRUE(missing.GetByIDWithDeleted(db).Ok());
  EXPECT_EQ(missing.Name, "") << "left as it was";

  // A deleted image keeps its name and version, which can be uploaded again.
  EXPECT_EQ(Row("SELECT `name`, `version` FROM `images` WHERE `id` = ?", {refused.ID}).at(1).Text(), "7");
  // The table now holds two rows for redis 7, and the lookup by name and version must skip the
  // deleted one, although it has the lower id.
  Image again;
  again.Name = "redis";
  again.Version = "7";
  ASSERT_TRUE(again.Create(db).Ok());
  Image by;
  by.Name = "redis";
  by.Version = "7";
  ASSERT_TRUE(by.GetByNameAndVersion(db).Ok());
  EXPECT_EQ(by.ID, again.ID);
  EXPECT_EQ(Image::TableName(), "images");
}

}  // namespace
}  // namespace storage::db::models
