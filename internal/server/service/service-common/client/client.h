// The server's clients of the six agent services, one interface per
// service with one operation per call (the schema's order), generated from
// the schemas. See call.h for the calling convention.
#pragma once

#include "internal/server/service/service-common/client/container_volume.client.h"
#include "internal/server/service/service-common/client/docker.client.h"
#include "internal/server/service/service-common/client/export.client.h"
#include "internal/server/service/service-common/client/network.client.h"
#include "internal/server/service/service-common/client/node.client.h"
#include "internal/server/service/service-common/client/node_network_whitelist.client.h"
