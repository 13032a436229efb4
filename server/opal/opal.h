#pragma once
// The self-encrypting-drive subsystem as the rest of the server uses it:
// CKovexOpalDevice (discovery, is_locked, unlock_global_range) and the
// installation of the Opal stack behind the OS layer's sed_is_locked and
// sed_unlock wrappers.
#include "server/opal/opal_device.h"
#include "server/opal/opal_sed.h"
