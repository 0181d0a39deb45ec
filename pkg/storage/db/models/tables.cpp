/*
 * Gathers the definitions of the server's tables into one ordered list of pointers, which is what
 * the migration works from. Each entry comes from a record's Schema(), so columns, keys and
 * indexes are described beside the record and only the order is decided here. A new record needs
 * both its header among these includes and an entry in the list; without the entry its table is
 * not part of the schema that AllTables reports.
 */
#include "pkg/storage/db/models/tables.h"

#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/storage/db/models/template.h"
#include "pkg/storage/db/models/user.h"

namespace storage::db::models {

// Builds a new vector on each call, but the pointers lead to definitions that belong to the
// records' schemas, so callers must not free them. Do not sort or group the entries:
// ContainerVolume at 31, for instance, stands between two template tables. Parents come before the
// tables that hold their ids, as Node at 2 before NodeFile at 3, and Template at 28 before
// TemplateEnvironment at 29. The numbers at the right are plain comments and have to be kept in
// step by hand.
std::vector<const db::TableDef*> AllTables() {
  // The order is part of the schema's history: a table joins at its place,
  // and the list never shrinks.
  return {
      &User::Schema().def(),                                    //  1
      &Node::Schema().def(),                                    //  2
      &NodeFile::Schema().def(),                                //  3
      &Captcha::Schema().def(),                                 //  4
      &Token::Schema().def(),                                   //  5
      &LoginErrorRecord::Schema().def(),                        //  6
      &Audit::Schema().def(),                                   //  7
      &Cri::Schema().def(),                                     //  8
      &SystemStats::Schema().def(),                             //  9
      &ContainerStats::Schema().def(),                          // 10
      &Image::Schema().def(),                                   // 11
      &Setting::Schema().def(),                                 // 12
      &CriEnvironment::Schema().def(),                          // 13
      &CriSharedDirectory::Schema().def(),                      // 14
      &Alert::Schema().def(),                                   // 15
      &Ha::Schema().def(),                                      // 16
      &Ipc::Schema().def(),                                     // 17
      &ContainerSecurityMode::Schema().def(),                   // 18
      &ContainerFile::Schema().def(),                           // 19
      &ContainerProc::Schema().def(),                           // 20
      &ContainerNetwork::Schema().def(),                        // 21
      &ContainerNetworkProcessWhitelistItem::Schema().def(),    // 22
      &NodeNetworkProcessWhitelistItem::Schema().def(),         // 23
      &NodeNetworkProcessWhitelistConfig::Schema().def(),       // 24
      &ContainerNetworkProcessWhitelistConfig::Schema().def(),  // 25
      &ContainerNetworkWhitelist::Schema().def(),               // 26
      &NodeNetworkWhitelist::Schema().def(),                    // 27
      &Template::Schema().def(),                                // 28
      &TemplateEnvironment::Schema().def(),                     // 29
      &TemplateSharedDirectory::Schema().def(),                 // 30
      &ContainerVolume::Schema().def(),                         // 31
      &TemplateNetwork::Schema().def(),                         // 32
      &TemplateFile::Schema().def(),                            // 33
      &TemplateProc::Schema().def(),                            // 34
      &TemplateNetworkWhitelist::Schema().def(),                // 35
      &TemplateNetworkProcessWhitelist::Schema().def(),         // 36
      &TemplateVolume::Schema().def(),                          // 37
  };
}

}  // namespace storage::db::models
