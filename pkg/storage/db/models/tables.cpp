#include "pkg/storage/db/models/tables.h"

#include "pkg/storage/db/models/alert.h"
#include "pkg/storage/db/models/audit.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/setting.h"
#include "pkg/storage/db/models/stats.h"
#include "pkg/storage/db/models/user.h"

namespace storage::db::models {

std::vector<const db::TableDef*> AllTables() {
  // The order is part of the schema's history: a table joins at its place,
  // and the list never shrinks. Tables still to come are named where they
  // belong.
  return {
      &User::Schema().def(),                              //  1 users
      &Node::Schema().def(),                              //  2 nodes
      &NodeFile::Schema().def(),                          //  3 node_files
      &Captcha::Schema().def(),                           //  4 captchas
      &Token::Schema().def(),                             //  5 tokens
      &LoginErrorRecord::Schema().def(),                  //  6 login_error_records
      &Audit::Schema().def(),                             //  7 audits
      //                                                     8 cris (Cri)
      &SystemStats::Schema().def(),                       //  9 system_stats
      &ContainerStats::Schema().def(),                    // 10 container_stats
      //                                                    11 images (Image)
      &Setting::Schema().def(),                           // 12 settings
      //                                                    13 cri_environments (CriEnvironment)
      //                                                    14 cri_shared_directories (CriSharedDirectory)
      &Alert::Schema().def(),                             // 15 alerts
      //                                                    16 has (Ha)
      &Ipc::Schema().def(),                               // 17 ipcs
      //                                                    18 container_security_modes (ContainerSecurityMode)
      //                                                    19 container_files (ContainerFile)
      //                                                    20 container_procs (ContainerProc)
      //                                                    21 container_networks (ContainerNetwork)
      //                                                    22 container_network_process_whitelist_items
      &NodeNetworkProcessWhitelistItem::Schema().def(),   // 23 node_network_process_whitelist_items
      &NodeNetworkProcessWhitelistConfig::Schema().def(), // 24 node_network_process_whitelist_configs
      //                                                    25 container_network_process_whitelist_configs
      //                                                    26 container_network_whitelists (ContainerNetworkWhitelist)
      &NodeNetworkWhitelist::Schema().def(),              // 27 node_network_whitelists
      //                                                    28 templates (Template)
      //                                                    29 template_environments (TemplateEnvironment)
      //                                                    30 template_shared_directories (TemplateSharedDirectory)
      //                                                    31 container_volumes (ContainerVolume)
      //                                                    32 template_networks (TemplateNetwork)
      //                                                    33 template_files (TemplateFile)
      //                                                    34 template_procs (TemplateProc)
      //                                                    35 template_network_whitelists (TemplateNetworkWhitelist)
      //                                                    36 template_network_process_whitelists
      //                                                    37 template_volumes (TemplateVolume)
  };
}

}  // namespace storage::db::models
