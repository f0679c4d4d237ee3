#ifndef QOR_SERVER_CONSTANTS_H
#define QOR_SERVER_CONSTANTS_H

// Constants shared by every source of the server. The record kinds (uid prefixes, alarm
// location types) and the names of all Redis streams are the schema's (QorWire, QorStreams.h),
// so that the server and the management programs read one table; the media directory and the
// HLS push buffer are QorServer's (QorServer.h).

#include "QorStreams.h"

// Where uploaded RIST certificates are kept.
inline constexpr char RIST_CERTIFICATE_PATH[] = "/opt/security/";

#endif
