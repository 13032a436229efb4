#pragma once
// The resource-change API as the rest of the server uses it: the notifier that
// publishers call, the provider interface the server core implements for the
// snapshot, and service KovexAPIV2 that the run function registers.
#include "server/resource/kovex_api_v2_service.h"
#include "server/resource/managed_resources.h"
#include "server/resource/resource_update_notifier.h"
