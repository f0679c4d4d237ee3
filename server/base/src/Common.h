#ifndef SERVER_COMMON_H
#define SERVER_COMMON_H

// The small shared toolbox of the server, one header per subject: the enumerations and their
// translations (CommonEnums.h), the uids (Uid.h) and the clamps of status numbers
// (StatusClamp.h). Code that needs one subject includes its header.

#include "CommonEnums.h"
#include "StatusClamp.h"
#include "Uid.h"

#endif
